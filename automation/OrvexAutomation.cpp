/*
 * Turns a ProgID into a control object, either from a factory registered in this process or from a
 * shared library loaded on demand. A registered factory hides a plugin of the same ProgID, and
 * removing it lets the plugin be used again. One mutex guards both the factories and the loaded
 * entry points, and it is released before either kind of maker runs. Failures to find, load or run
 * a plugin are thrown as an Error that ends with the ProgID.
 */
#include "automation/OrvexAutomation.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "core/ExceptionUtils.h"
#include "core/ExePath.h"

namespace orvex::automation {
namespace {

std::mutex gRegistryLock;

std::map<std::string, ControlFactory>& Registry() {
    static std::map<std::string, ControlFactory> registry;
    return registry;
}

[[noreturn]] void FailCreate(const std::string& reason, const std::string& progId) {
    throw Error(reason + ", ProgID: \"" + progId + "\"");
}

// Loads the plugin of a ProgID once and keeps it loaded for the life of the
// process, so objects it made never outlive their code.
CreateControlFunction LoadPlugin(const std::string& progId) {
    // Has no lock of its own: the caller must hold gRegistryLock, as CreateControl does. Only
    // successes are stored, so a failed load is tried afresh next time.
    static std::map<std::string, CreateControlFunction> loaded;
    if (auto it = loaded.find(progId); it != loaded.end()) return it->second;
    // A ProgID names a file in the plugin folder and nothing else.
    if (progId.empty() || progId.find('/') != std::string::npos || progId.front() == '.')
        FailCreate("Invalid class string", progId);
    const std::string path = ExecutableDir() + "/automation/" + progId + ".so";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) FailCreate("Invalid class string", progId);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) FailCreate(dlerror(), progId);
    auto entry = reinterpret_cast<CreateControlFunction>(dlsym(handle, kPluginEntry));
    if (entry == nullptr) {
        // Copied before dlclose, which may overwrite the text that dlerror returned.
        const std::string reason = dlerror();
        dlclose(handle);
        FailCreate(reason, progId);
    }
    loaded.emplace(progId, entry);
    return entry;
}

}  // namespace

void RegisterControlFactory(const std::string& progId, ControlFactory factory) {
    std::lock_guard guard(gRegistryLock);
    if (factory)
        Registry()[progId] = std::move(factory);
    else
        Registry().erase(progId);
}

Ptr<IControl> CreateControl(const std::string& progId) {
    CreateControlFunction entry = nullptr;
    // A copy, called after the lock is released, so a factory may itself register or create
    // controls without deadlocking on the non-recursive mutex.
    ControlFactory factory;
    {
        std::lock_guard guard(gRegistryLock);
        if (auto it = Registry().find(progId); it != Registry().end())
            factory = it->second;
        else
            entry = LoadPlugin(progId);
    }
    if (factory) return factory();
    char error[1024] = {};
    IControl* control = entry(error, sizeof error);
    if (control == nullptr) FailCreate(error[0] ? error : "The component could not create its object", progId);
    return Ptr<IControl>(control);
}

}  // namespace orvex::automation
