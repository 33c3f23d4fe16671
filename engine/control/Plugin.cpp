// The plugin entry that creating "OrvexMapX.OrvexMapXControl" calls.
#include <cstring>
#include <exception>

#include "engine/control/Engine.h"

extern "C" __attribute__((visibility("default"))) orvex::automation::IControl* OrvexCreateControl(char* error,
                                                                                                  std::size_t size) {
    try {
        return orvex::engine::NewControl();
    } catch (const std::exception& e) {
        std::strncpy(error, e.what(), size - 1);
        // strncpy adds no terminator when the message fills the size - 1 characters it may copy:
        // with size 8, a longer text keeps 7 and ends here.
        error[size - 1] = '\0';
        return nullptr;
    }
}
