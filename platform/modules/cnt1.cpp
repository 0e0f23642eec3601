// cnt1: module symbol loading (see cnt1.h).
#include "modules/cnt1.h"

#include <dlfcn.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "base/bss1.h"
#include "trace/ras1.h"

RAS1_UNIT("cnt1");

namespace {

// Kept per thread so that CNT1_LastError reports only the calling thread's failure, and a failure
// on one thread never overwrites another's text.
thread_local std::string tError;

BSS1_Mutex gMu;
std::map<std::string, void*> gModules GUARDED_BY(gMu);  // module name -> dlopen handle, never closed

// The folder this library was loaded from.
std::string ownFolder() {
    Dl_info info;
    // The address of CNT1_Load lies inside this library, so dladdr on it gives the file the
    // library was loaded from; on failure the folder is treated as unknown.
    if (dladdr(reinterpret_cast<void*>(&CNT1_Load), &info) == 0 || info.dli_fname == nullptr) return "";
    std::string f = info.dli_fname;
    size_t slash = f.rfind('/');
    return slash == std::string::npos ? "" : f.substr(0, slash);
}

std::vector<std::string> candidates(const std::string& name) {
    // A name with a slash is passed to dlopen as it is, with no search.
    if (name.find('/') != std::string::npos) return {name};
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For "Foo" the file names tried, in order, are libfoo.so, libFoo.so, Foo.so and Foo.
    std::vector<std::string> files = {"lib" + lower + ".so", "lib" + name + ".so", name + ".so", name};
    std::vector<std::string> folders;
    std::string path = BSS1_GetEnv("CNT1_PATH", "");
    // Splits the path on colons, skipping empty pieces: "/a::/b:" gives /a and /b. The loop ends
    // when b passes the end, one past the last colon.
    for (size_t b = 0; b <= path.size();) {
        size_t e = path.find(':', b);
        if (e == std::string::npos) e = path.size();
        if (e > b) folders.push_back(path.substr(b, e - b));
        b = e + 1;
    }
    std::string own = ownFolder();
    if (!own.empty()) folders.push_back(own);
    std::vector<std::string> out;
    for (const std::string& d : folders) {
        for (const std::string& f : files) out.push_back(d + "/" + f);
    }
    // Bare file names come last so that dlopen applies its default search.
    for (const std::string& f : files) out.push_back(f);  // the loader's own search
    return out;
}

void* openModule(const std::string& name) {
    // The lock is held across dlopen, so two threads asking for the same new module open it once
    // and share one cached handle.
    BSS1_MutexLock g(&gMu);
    auto it = gModules.find(name);
    if (it != gModules.end()) return it->second;
    std::string errors;
    for (const std::string& file : candidates(name)) {
        void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h != nullptr) {
            gModules[name] = h;
            return h;
        }
        const char* e = dlerror();
        // Only the first loader message is kept, because it is the one for the most specific
        // candidate.
        if (errors.empty() && e != nullptr) errors = e;
    }
    tError = "module " + name + " not found" + (errors.empty() ? "" : " (" + errors + ")");
    return nullptr;
}

}  // namespace

int CNT1_Load(const char* module, const char* symbol, void** address) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    if (address != nullptr) *address = nullptr;
    if (module == nullptr || *module == '\0' || symbol == nullptr || *symbol == '\0' || address == nullptr) {
        tError = "module, symbol and address are required";
        return flow.rc(CNT1_BADARG);
    }
    tError.clear();
    int rc = CNT1_OK;
    void* h = openModule(module);
    if (h == nullptr) {
        rc = CNT1_NOMODULE;
    } else {
        // Clears any earlier loader error, so the message read after dlsym belongs to this lookup.
        // A symbol whose address is null is reported as missing.
        dlerror();
        *address = dlsym(h, symbol);
        if (*address == nullptr) {
            const char* e = dlerror();
            tError = std::string("symbol ") + symbol + " not found in " + module + (e != nullptr ? std::string(" (") + e + ")" : "");
            rc = CNT1_NOSYMBOL;
        }
    }
    RAS1_TRACE_IF(ras, RAS1_STATE, "load %s of %s: %d %s", symbol, module, rc, tError.c_str());
    return flow.rc(rc);
}

const char* CNT1_LastError() { return tError.c_str(); }
