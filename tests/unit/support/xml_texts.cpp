/*
 * Collects the texts of elements by running the xml1 parser with start, end and character-data
 * handlers that share one Walk state through the user-data pointer. The start handler opens a new
 * text for each matching element, character data goes into the open text, and every end tag closes
 * it.
 */
#include "support/xml_texts.h"

#include "xml_parser/xml1.h"

namespace testkit {

XmlTexts xmlTexts(const std::string& doc, const std::string& name) {
    struct Walk {
        const std::string& name;
        XmlTexts out;
        int depth = 0;
        std::string* text = nullptr;
    } w{name, {}};
    XML1_Parser p = XML1_ParserCreate(nullptr);
    XML1_SetUserData(p, &w);
    XML1_SetElementHandler(
        p,
        [](void* u, const XML1_Char* n, const XML1_Char**) {
            auto* w = static_cast<Walk*>(u);
            // With an empty name, every element at a depth above 0 matches, so all but the root.
            // The end of a child clears text: for "<a>x<b/>y</a>" and name "a" the text is "x".
            if (w->name.empty() ? w->depth > 0 : w->name == n) w->text = &w->out.texts.emplace_back();
            w->depth++;
        },
        [](void* u, const XML1_Char*) {
            auto* w = static_cast<Walk*>(u);
            w->depth--;
            w->text = nullptr;
        });
    XML1_SetCharacterDataHandler(p, [](void* u, const XML1_Char* s, int len) {
        auto* w = static_cast<Walk*>(u);
        if (w->text != nullptr) w->text->append(s, static_cast<size_t>(len));
    });
    // The final flag 1 marks this as the last piece, so an unclosed document is not well formed;
    // the texts gathered before the error are still returned.
    w.out.wellFormed = XML1_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML1_STATUS_OK;
    XML1_ParserFree(p);
    return w.out;
}

}  // namespace testkit
