// Temporary folders for tests, where the checkout and the build are, and
// small text helpers.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace testkit {

// A fresh folder under /tmp, removed with everything in it when the object
// goes. `prefix` names the folder so that a leftover one says whose it was.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "csit");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // path() / name as a string
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The source checkout (CSIT_SOURCE_DIR, set by CTest for every test).
std::string sourceDir();

// Whole-file helpers; readFile gives "" for a missing file.
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& text);

// Whether `text` holds `part`, and how often `part` occurs in it without
// overlapping.
bool contains(const std::string& text, const std::string& part);
int countOf(const std::string& text, const std::string& part);

// Polls `cond` every few milliseconds until it holds or `millis` have
// passed; its last answer.
bool waitFor(const std::function<bool()>& cond, int millis = 10000);

}  // namespace testkit
