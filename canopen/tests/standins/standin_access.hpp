#pragma once

// The test's handle on a stand-in driver library that the driver manager has loaded: its control and
// query functions, found in the already loaded library by its file name.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace can_test {

class StandIn {
public:
    explicit StandIn(const char* library) {
        void* handle = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) throw std::runtime_error(std::string("stand-in not loaded: ") + library);
        controlFn = reinterpret_cast<int (*)(const char*)>(::dlsym(handle, "corvane_standin_control"));
        queryFn = reinterpret_cast<int (*)(const char*, char*, unsigned)>(::dlsym(handle, "corvane_standin_query"));
        ::dlclose(handle);  // drops only the reference taken here
        if (controlFn == nullptr || queryFn == nullptr) throw std::runtime_error("not a stand-in library");
    }

    void control(std::string const& command) const {
        if (controlFn(command.c_str()) != 0) throw std::runtime_error("stand-in refused: " + command);
    }

    std::string query(std::string const& what) const {
        char buffer[8192] = {};
        queryFn(what.c_str(), buffer, sizeof buffer);
        return buffer;
    }

private:
    int (*controlFn)(const char*) = nullptr;
    int (*queryFn)(const char*, char*, unsigned) = nullptr;
};

}  // namespace can_test
