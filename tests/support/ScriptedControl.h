// A scripted test double behind the automation interface.
//
// Every call on every object it hands out is recorded, with its arguments,
// in one shared call list ("SetSpatialServer(srv)", "PaintXml(<paint></paint>)").
// Any call can be told to fail with a message, and the data it serves (map
// objects with shapes, picture bytes, the control object's own settings) is
// plain data that a test fills in.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/OrvexAutomation.h"

namespace orvex::testing {

struct ScriptedPart {
    bool closed = true;
    struct Vertex {
        double x, y, convexity;
    };
    std::vector<Vertex> vertices;
};

struct ScriptedShape {
    bool defineGeometry = true;
    std::vector<ScriptedPart> parts;
};

struct ScriptedObject {
    std::string layerId;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    std::vector<ScriptedShape> shapes;
};

using ScriptedRow = std::map<std::string, std::string>;  // column -> display value

struct ScriptedField {
    std::string fieldName, caption, refBookId, refBookDisplayFields, refBookKeyField;
};

struct ScriptedSemTable {
    std::string id, name, dbTableName;
    std::vector<ScriptedField> fields;
    std::vector<ScriptedRow> rows;  // every row has an "ID" column
};

struct ScriptedLayer {
    std::string name;
    std::vector<ScriptedSemTable> semTables;
};

// What the double serves and what it saw; shared by every object it makes.
struct Script {
    std::vector<std::string> calls;
    // Call name (without arguments) -> the message it fails with.
    std::map<std::string, std::string> failures;
    // The control object's own settings, as its reads give them.
    std::string semDataLocation, semDataLogonName, semDataLogonPassword, rastersLocation;
    int semDataLogonMode = 0;
    std::map<std::string, ScriptedObject> objects;             // by object id
    std::map<std::string, ScriptedLayer> layers;               // by layer id
    std::map<std::string, std::vector<ScriptedRow>> refBooks;  // by reference-book id
    std::map<std::string, std::string> globalIds;              // "<global part>|<number>" -> layer id
    std::vector<std::string> pointHits;                        // what QueryByContour finds
    std::vector<std::uint8_t> pictureData{'G', 'I', 'F', '8', '9', 'a'};
    // What GetMapExtent tells; without it, the call fails as it does for a
    // database whose layers hold no geometry.
    std::optional<automation::MapExtent> extent;
    int controlsCreated = 0;
    // How far the database's own coordinate system lies from any other
    // (PointToDatabase adds it to both coordinates).
    double crsShift = 1000;
    // PaintOutline is recorded as "PaintOutline(<id>,#RRGGBB <width>,...)",
    // with a pen's colour and width each.

    // Records a call ("name" or "name(args)") and fails it when the script says so.
    void Call(const std::string& name) { Record(name, name); }
    void Call(const std::string& name, const std::string& args) { Record(name, name + "(" + args + ")"); }
    void Record(const std::string& name, std::string text);
    // Fails with failures[key] when there is one (for failures of one table).
    void FailIf(const std::string& key) const;
    // The calls recorded so far whose text starts with prefix.
    std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
};

// Registers a factory for the control ProgID that makes scripted control
// objects on `script`, and removes it on destruction.
class ScopedScriptedControl {
public:
    explicit ScopedScriptedControl(std::shared_ptr<Script> script,
                                   const std::string& progId = automation::kControlProgId);
    ~ScopedScriptedControl();

private:
    std::string progId_;
};

automation::Ptr<automation::IControl> MakeScriptedControl(std::shared_ptr<Script> script);
// The same object, owned by the caller.
automation::IControl* NewScriptedControl(std::shared_ptr<Script> script);

}  // namespace orvex::testing
