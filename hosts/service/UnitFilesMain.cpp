// orvex-service-units: writes the systemd units that a package ships for the
// service installed as EXECUTABLE, the single unit and the template unit,
// into FOLDER. The build runs it; the units are the ones INSTALL and INSTALL
// TEMPLATE write for that executable, and name its manual page.
//
//   orvex-service-units FOLDER EXECUTABLE
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "hosts/service/ServiceUnit.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: orvex-service-units FOLDER EXECUTABLE\n", stderr);
        return 2;
    }
    try {
        for (const bool templ : {false, true}) {
            const std::string path = std::string(argv[1]) + "/" + orvex::service::UnitFileName(templ);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << orvex::service::UnitText(argv[2], templ, true);
            if (!out.flush()) throw std::runtime_error("Cannot write " + path);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex-service-units: %s\n", e.what());
        return 1;
    }
    return 0;
}
