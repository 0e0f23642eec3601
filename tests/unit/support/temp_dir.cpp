/*
 * Implements temporary folders made with mkdtemp under /tmp and removed recursively on
 * destruction, the checkout lookup from the environment, whole-file read and write, substring
 * search and counting, and a polling wait.
 */
#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testkit {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X's in place, so tmpl then holds the created name; a failure throws
    // instead of leaving an object without a folder.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

namespace {
std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so the fallback is used.
    return v != nullptr && *v != '\0' ? v : fallback;
}
}  // namespace

std::string sourceDir() { return env("CSIT_SOURCE_DIR", "."); }

std::string readFile(const std::filesystem::path& p) {
    // For a missing file the stream is not open, nothing is copied, and the result is "".
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes after the whole match: countOf("aaaa", "aa") is 2, not 3.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

bool waitFor(const std::function<bool()>& cond, int millis) {
    // Only the 5 ms sleeps are counted, not the time cond itself takes, so the real wait can
    // exceed millis.
    for (int waited = 0; waited < millis; waited += 5) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

}  // namespace testkit
