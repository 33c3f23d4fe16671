#include "ScriptedControl.h"

#include "ExceptionUtils.h"
#include "XmlValue.h"

namespace orvex::testing {
namespace {

using automation::ICollection;
using automation::Ptr;
using ScriptPtr = std::shared_ptr<Script>;

std::string Num(double v) { return FormatNumber(v); }

template <typename T>
class VectorCollection : public ICollection<T> {
public:
    VectorCollection(ScriptPtr script, std::string name, std::vector<Ptr<T>> items)
        : script_(std::move(script)), name_(std::move(name)), items_(std::move(items)) {}
    int Count() override {
        script_->Call(name_ + ".Count");
        return static_cast<int>(items_.size());
    }
    Ptr<T> Item(int index) override {
        script_->Call(name_ + ".Item", std::to_string(index));
        if (index < 0 || index >= static_cast<int>(items_.size())) throw Error("Index out of range");
        return items_[static_cast<std::size_t>(index)];
    }

private:
    ScriptPtr script_;
    std::string name_;
    std::vector<Ptr<T>> items_;
};

class Contour : public automation::IContour {
public:
    Contour(ScriptPtr script, ScriptedPart part) : script_(std::move(script)), part_(std::move(part)) {}
    bool Closed() override {
        script_->Call("Closed");
        return part_.closed;
    }
    void SetClosed(bool closed) override {
        script_->Call("SetClosed", closed ? "true" : "false");
        part_.closed = closed;
    }
    int VertexCount() override {
        script_->Call("VertexCount");
        return static_cast<int>(part_.vertices.size());
    }
    void GetVertex(int index, double& x, double& y, double& convexity) override {
        script_->Call("GetVertex", std::to_string(index));
        const auto& v = part_.vertices.at(static_cast<std::size_t>(index));
        x = v.x;
        y = v.y;
        convexity = v.convexity;
    }
    void InsertVertex(int index, double x, double y, double convexity) override {
        script_->Call("InsertVertex", std::to_string(index) + "," + Num(x) + "," + Num(y) + "," + Num(convexity));
        part_.vertices.push_back({x, y, convexity});
    }

private:
    ScriptPtr script_;
    ScriptedPart part_;
};

class Shape : public automation::IShape {
public:
    Shape(ScriptPtr script, ScriptedShape shape) : script_(std::move(script)), shape_(std::move(shape)) {}
    bool DefineGeometry() override {
        script_->Call("DefineGeometry");
        return shape_.defineGeometry;
    }
    Ptr<ICollection<automation::IContour>> Contour() override {
        script_->Call("Contour");
        std::vector<Ptr<automation::IContour>> parts;
        for (const auto& part : shape_.parts) parts.push_back(std::make_shared<testing::Contour>(script_, part));
        return std::make_shared<VectorCollection<automation::IContour>>(script_, "Contour", std::move(parts));
    }
    Ptr<automation::IContour> Insert(int index) override {
        script_->Call("Insert", std::to_string(index));
        shape_.parts.emplace_back();
        return std::make_shared<testing::Contour>(script_, ScriptedPart{});
    }

private:
    ScriptPtr script_;
    ScriptedShape shape_;
};

class MapObject : public automation::IMapObject {
public:
    MapObject(ScriptPtr script, ScriptedObject object) : script_(std::move(script)), object_(std::move(object)) {}
    double X1() override { return Read("X1", object_.x1); }
    double X2() override { return Read("X2", object_.x2); }
    double Y1() override { return Read("Y1", object_.y1); }
    double Y2() override { return Read("Y2", object_.y2); }
    Ptr<ICollection<automation::IShape>> Shapes() override {
        script_->Call("Shapes");
        std::vector<Ptr<automation::IShape>> shapes;
        for (const auto& shape : object_.shapes) shapes.push_back(std::make_shared<Shape>(script_, shape));
        return std::make_shared<VectorCollection<automation::IShape>>(script_, "Shapes", std::move(shapes));
    }

private:
    double Read(const char* name, double value) {
        script_->Call(name);
        return value;
    }
    ScriptPtr script_;
    ScriptedObject object_;
};

class MapObjects : public automation::IMapObjects {
public:
    explicit MapObjects(ScriptPtr script) : script_(std::move(script)) {}
    bool IsObjectExists(const std::string& id) override {
        script_->Call("IsObjectExists", id);
        return script_->objects.count(id) > 0;
    }
    Ptr<automation::IMapObject> GetObject(const std::string& id) override {
        script_->Call("GetObject", id);
        auto it = script_->objects.find(id);
        if (it == script_->objects.end()) throw Error("Object " + id + " not found");
        return std::make_shared<MapObject>(script_, it->second);
    }
    std::string LayerIDFromObjectID(const std::string& id) override {
        script_->Call("LayerIDFromObjectID", id);
        auto it = script_->objects.find(id);
        if (it == script_->objects.end()) throw Error("Object " + id + " not found");
        return it->second.layerId;
    }
    Ptr<automation::ICursor> QueryByContour(const std::vector<std::string>&, automation::IShape&, int,
                                            int) override {
        script_->Call("QueryByContour");
        throw Error("QueryByContour is not scripted");
    }

private:
    ScriptPtr script_;
};

class Navigator : public automation::INavigator {
public:
    explicit Navigator(ScriptPtr script) : script_(std::move(script)) {}
    void SetXAngle(double radians) override { script_->Call("SetXAngle", Num(radians)); }
    void SetYMirror(bool mirror) override { script_->Call("SetYMirror", mirror ? "true" : "false"); }
    void Navigate(double x, double y, double zoom) override {
        script_->Call("Navigate", Num(x) + "," + Num(y) + "," + Num(zoom));
    }

private:
    ScriptPtr script_;
};

class Surface : public automation::ISurface {
public:
    explicit Surface(ScriptPtr script) : script_(std::move(script)) {}
    Ptr<automation::INavigator> Navigator() override {
        script_->Call("Navigator");
        return std::make_shared<testing::Navigator>(script_);
    }

private:
    ScriptPtr script_;
};

class Picture : public automation::IPicture {
public:
    explicit Picture(ScriptPtr script) : script_(std::move(script)) {}
    void SetWidth(int v) override { script_->Call("SetWidth", std::to_string(v)); }
    void SetHeight(int v) override { script_->Call("SetHeight", std::to_string(v)); }
    void SetResolutionX(int v) override { script_->Call("SetResolutionX", std::to_string(v)); }
    void SetResolutionY(int v) override { script_->Call("SetResolutionY", std::to_string(v)); }
    Ptr<automation::ISurface> Surface() override {
        script_->Call("Surface");
        return std::make_shared<testing::Surface>(script_);
    }
    std::vector<std::uint8_t> Data(int format) override {
        script_->Call("Data", std::to_string(format));
        return script_->pictureData;
    }

private:
    ScriptPtr script_;
};

class Database : public automation::IDatabase {
public:
    explicit Database(ScriptPtr script) : script_(std::move(script)) {}
    Ptr<automation::IMapObjects> MapObjects() override {
        script_->Call("MapObjects");
        return std::make_shared<testing::MapObjects>(script_);
    }
    Ptr<automation::ILayer> LayerFromID(const std::string& id) override {
        script_->Call("LayerFromID", id);
        throw Error("LayerFromID is not scripted");
    }
    std::string GlobalIDToLocalID(const std::string& globalId, int number) override {
        script_->Call("GlobalIDToLocalID", globalId + "," + std::to_string(number));
        throw Error("GlobalIDToLocalID is not scripted");
    }
    Ptr<automation::IRefBook> RefBookFromID(const std::string& id) override {
        script_->Call("RefBookFromID", id);
        throw Error("RefBookFromID is not scripted");
    }
    void PaintXml(automation::ISurface&, const std::string& paintText) override {
        script_->Call("PaintXml", paintText);
    }

private:
    ScriptPtr script_;
};

class Application : public automation::IApplication {
public:
    explicit Application(ScriptPtr script) : script_(std::move(script)) {}
    Ptr<automation::IDatabase> ActiveDb() override {
        script_->Call("ActiveDb");
        return std::make_shared<Database>(script_);
    }

private:
    ScriptPtr script_;
};

class Control : public automation::IControl {
public:
    explicit Control(ScriptPtr script) : script_(std::move(script)) {}
    void SetSpatialServer(const std::string& v) override { script_->Call("SetSpatialServer", v); }
    void SetSpatialDbId(const std::string& v) override { script_->Call("SetSpatialDbId", v); }
    void SetSpatialLogonName(const std::string& v) override { script_->Call("SetSpatialLogonName", v); }
    void SetSpatialLogonPassword(const std::string& v) override { script_->Call("SetSpatialLogonPassword", v); }
    std::string SemDataLocation() override { return Get("SemDataLocation", script_->semDataLocation); }
    void SetSemDataLocation(const std::string& v) override { script_->Call("SetSemDataLocation", v); }
    int SemDataLogonMode() override {
        script_->Call("SemDataLogonMode");
        return script_->semDataLogonMode;
    }
    void SetSemDataLogonMode(int v) override { script_->Call("SetSemDataLogonMode", std::to_string(v)); }
    std::string SemDataLogonName() override { return Get("SemDataLogonName", script_->semDataLogonName); }
    void SetSemDataLogonName(const std::string& v) override { script_->Call("SetSemDataLogonName", v); }
    std::string SemDataLogonPassword() override { return Get("SemDataLogonPassword", script_->semDataLogonPassword); }
    void SetSemDataLogonPassword(const std::string& v) override { script_->Call("SetSemDataLogonPassword", v); }
    std::string RastersLocation() override { return Get("RastersLocation", script_->rastersLocation); }
    void SetRastersLocation(const std::string& v) override { script_->Call("SetRastersLocation", v); }
    void SetDbActive(bool active) override { script_->Call("SetDbActive", active ? "true" : "false"); }
    Ptr<automation::IApplication> Orvex() override {
        script_->Call("Orvex");
        return std::make_shared<Application>(script_);
    }
    Ptr<automation::IPicture> CreatePicture() override {
        script_->Call("CreateObject", "2");
        return std::make_shared<Picture>(script_);
    }
    Ptr<automation::IShape> CreateShape() override {
        script_->Call("CreateObject", "0");
        return std::make_shared<Shape>(script_, ScriptedShape{});
    }

private:
    std::string Get(const char* name, const std::string& value) {
        script_->Call(name);
        return value;
    }
    ScriptPtr script_;
};

}  // namespace

void Script::Record(const std::string& name, std::string text) {
    calls.push_back(std::move(text));
    if (auto it = failures.find(name); it != failures.end()) throw Error(it->second);
}

std::vector<std::string> Script::CallsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& call : calls)
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
    return out;
}

automation::IControl* NewScriptedControl(std::shared_ptr<Script> script) {
    ++script->controlsCreated;
    return new Control(std::move(script));
}

automation::Ptr<automation::IControl> MakeScriptedControl(std::shared_ptr<Script> script) {
    return automation::Ptr<automation::IControl>(NewScriptedControl(std::move(script)));
}

ScopedScriptedControl::ScopedScriptedControl(std::shared_ptr<Script> script, const std::string& progId)
    : progId_(progId) {
    automation::RegisterControlFactory(progId_, [script] { return MakeScriptedControl(script); });
}

ScopedScriptedControl::~ScopedScriptedControl() { automation::RegisterControlFactory(progId_, nullptr); }

}  // namespace orvex::testing
