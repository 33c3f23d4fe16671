// GetDbExtent: the coordinate system and the box of a database's map
// layers, as the GIS reads them.
#include "server/commands/Commands.h"

namespace orvex {

void GetDbExtent(TCommandContext& context, const XmlNode& request, XmlNode& response) {
    automation::IControl& control = context.registry.GetDbObject(GetDbNameAttr(request));
    const automation::MapExtent extent = control.Orvex()->ActiveDb()->GetMapExtent();
    XmlNode& box = response.AppendElement("Extent");
    box.SetAttr("EPSG", extent.epsg);
    box.SetAttr("NorthingFirst", extent.northingFirst ? "true" : "false");
    box.SetAttr("X1", extent.x1);
    box.SetAttr("Y1", extent.y1);
    box.SetAttr("X2", extent.x2);
    box.SetAttr("Y2", extent.y2);
    XmlNode& geographic = box.AppendElement("Geographic");
    geographic.SetAttr("West", extent.west);
    geographic.SetAttr("South", extent.south);
    geographic.SetAttr("East", extent.east);
    geographic.SetAttr("North", extent.north);
    // For caches of what is drawn from the data: a new version, new data.
    if (!extent.version.empty()) box.SetAttr("Version", extent.version);
}

}  // namespace orvex
