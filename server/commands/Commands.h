// The commands of the request worker: one function each, over the context
// the worker gives (the registry, the log, its settings), found by the
// request's root element name. Worker thread only.
#pragma once

#include <string_view>

#include "core/Xml.h"
#include "server/registry/Registry.h"

namespace orvex {

// The command of that root element name, or null: a request of any other
// name runs nothing and counts as success.
TCommandHandler FindCommand(std::string_view name);
// The command's own name, held by the table (it lasts as long as the
// program), for that root element name; empty when there is no such command.
std::string_view CommandName(std::string_view name);

// GetDbNames and GetDbConfiguration: answered from the configuration alone.
void GetDbNames(TCommandContext& context, const XmlNode& request, XmlNode& response);
void GetDbConfiguration(TCommandContext& context, const XmlNode& request, XmlNode& response);
// GetDbExtent: the EPSG code and the box of the database's map layers (in
// map axes, X the northing), and that box in longitudes and latitudes.
void GetDbExtent(TCommandContext& context, const XmlNode& request, XmlNode& response);
// Search: objects by text, by identifiers or by a point.
void Search(TCommandContext& context, const XmlNode& request, XmlNode& response);
// Loads the search cache of the database of that name now, as its first
// search would, unless it is loaded; its number of objects. A load that
// fails is not remembered: the database's next search tries again.
std::size_t LoadSearchCache(TCommandContext& context, const std::string& dbName);
// MakeImage: a map picture.
void MakeImage(TCommandContext& context, const XmlNode& request, XmlNode& response);
// QueryObjectIdsBySemData: the objects of a layer whose field has a value.
void QueryObjectIdsBySemData(TCommandContext& context, const XmlNode& request, XmlNode& response);

}  // namespace orvex
