# Writes the unit template TEMPLATE into the C++ header HEADER as the string
# kUnitTemplate, which ServiceUnit.cpp makes the units of:
#   cmake -DTEMPLATE=OrvexWebServer.service.in -DHEADER=UnitTemplate.h -P EmbedTemplate.cmake
file(READ "${TEMPLATE}" text)
string(FIND "${text}" ")unit\"" end)
if(NOT end EQUAL -1)
  message(FATAL_ERROR "${TEMPLATE} holds )unit\", which would end the header's raw string early")
endif()
get_filename_component(name "${TEMPLATE}" NAME)
file(WRITE "${HEADER}"
     "// Made by the build from hosts/service/units/${name}; edit that file.\n"
     "#pragma once\n\n"
     "namespace orvex::service {\n\n"
     "inline constexpr const char* kUnitTemplate = R\"unit(${text})unit\";\n\n"
     "}  // namespace orvex::service\n")
