// Parse and serialise of a configuration-like document (1 MB) and of a
// response holding a 4 MB byte array, against pugixml doing the same work.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <pugixml.hpp>
#include <random>
#include <sstream>

#include "BenchReport.h"
#include "core/Cp1251.h"
#include "core/Xml.h"

// Heap bytes in use, counted by the sizes the allocator gives out. The
// replaced operators pair malloc and free themselves, which GCC cannot see
// through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<std::size_t> gHeapInUse{0};

// Counts malloc_usable_size rather than the size asked for, because operator delete can get the
// same figure again from the pointer alone; what is added and subtracted for a block therefore
// matches.
void* operator new(std::size_t size) {
    // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
    // request becomes one byte.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    gHeapInUse += malloc_usable_size(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    // The size has to be read before free, as the pointer is no longer valid afterwards.
    gHeapInUse -= malloc_usable_size(p);
    std::free(p);
}
// The size passed in is ignored: it is the requested one, which can be less than the usable size
// that was added.
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace orvex;

// A configuration of databases, each with web map layers and search
// definitions whose templates carry escaped markup and Russian text.
std::string MakeConfig(std::size_t targetBytes) {
    XmlDocument doc = XmlDocument::New("OrvexWebServerConfig");
    XmlNode& root = *doc.DocumentElement();
    // The whole document is serialised before each database is added just to learn its length;
    // this is slow but happens once, as ConfigText keeps the result. The text passes targetBytes
    // by less than one database.
    for (int db = 0; doc.Serialise().size() < targetBytes; ++db) {
        XmlNode& database = root.AppendElement("Database");
        database.SetAttr("Name", std::string(Ru<"Город ">()) + std::to_string(db));
        database.SetAttr("SpatialDbId", "town" + std::to_string(db) + ".gpkg");
        XmlNode& layers = database.AppendElement("WebLayers");
        for (int l = 0; l < 20; ++l) {
            XmlNode& layer = layers.AppendElement("Layer");
            layer.SetAttr("Id", l);
            layer.SetAttr("Caption", Ru<"Здания и сооружения">());
            layer.SetAttr("MinScale", 0.0005 * (l + 1));
            layer.AppendElement("Paint").AppendElement("layer").SetAttr("oid", "L" + std::to_string(l));
        }
        XmlNode& search = database.AppendElement("Search");
        for (int l = 0; l < 20; ++l) {
            XmlNode& layer = search.AppendElement("Layer");
            layer.SetAttr("Id", "L" + std::to_string(l));
            layer.AppendElement("SearchText").SetText(Ru<"{=адреса.улица} {=адреса.дом}">());
            layer.AppendElement("DisplayHtml")
                .SetText(Ru<"<b>{=адреса.улица}, {=адреса.дом}</b><br/>\r\n<i>\"Материал\": {=здания.материал}</i>">());
        }
    }
    return doc.Serialise();
}

// The fixed seed makes mt19937 yield the same bytes in every run, so results stay comparable; the
// cast keeps the low 8 bits of each number.
XmlBytes MakePicture(std::size_t size) {
    XmlBytes bytes(size);
    std::mt19937 rng(42);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

// Built at the first call and kept for the life of the program. main calls this and ResponseText
// ahead of the benchmarks, so building them is not part of a timing.
const std::string& ConfigText() {
    static const std::string text = MakeConfig(1 << 20);
    return text;
}
const XmlBytes& Picture() {
    static const XmlBytes bytes = MakePicture(4 << 20);
    return bytes;
}
// Base64 turns 3 bytes into 4 characters, so the 4,194,304 picture bytes become about 5.6 million
// characters here.
const std::string& ResponseText() {
    static const std::string text = [] {
        XmlDocument doc = XmlDocument::New("Response");
        doc.DocumentElement()->AppendElement("Image").SetValue(Picture());
        return doc.Serialise();
    }();
    return text;
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// The document is created inside the loop, so its construction and release are timed along with
// the parse. DoNotOptimize keeps the compiler from dropping work whose result is unused.
void OrvexParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        XmlDocument doc;
        doc.Parse(text);
        benchmark::DoNotOptimize(doc.DocumentElement());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// load_buffer parses a private copy, so the shared text stays intact for the next iteration, and
// the copying is part of the time.
void PugiParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        pugi::xml_document doc;
        auto result = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
        // A refused text could end early and pass for a fast parse; this marks the run as failed
        // instead.
        if (!result) state.SkipWithError("pugixml refused the text");
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OrvexParseConfig(benchmark::State& state) {
    OrvexParse(state, ConfigText());
}
void BM_PugiParseConfig(benchmark::State& state) {
    PugiParse(state, ConfigText());
}
void BM_OrvexParseResponse(benchmark::State& state) {
    OrvexParse(state, ResponseText());
}
void BM_PugiParseResponse(benchmark::State& state) {
    PugiParse(state, ResponseText());
}

void BM_OrvexWriteConfig(benchmark::State& state) {
    XmlDocument doc;
    doc.Parse(ConfigText());
    for (auto _ : state) benchmark::DoNotOptimize(doc.Serialise());
}

void BM_PugiWriteConfig(benchmark::State& state) {
    pugi::xml_document doc;
    doc.load_buffer(ConfigText().data(), ConfigText().size(), pugi::parse_default, pugi::encoding_utf8);
    for (auto _ : state) {
        // A new writer in each pass makes the string grow from empty again, so pugixml also pays
        // for its output memory.
        StringWriter writer;
        doc.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
        benchmark::DoNotOptimize(writer.out);
    }
}

// Ours encodes the bytes as base64 while writing; pugixml gets the base64
// text ready-made and only writes it.
void BM_OrvexWriteResponse(benchmark::State& state) {
    XmlDocument doc = XmlDocument::New("Response");
    doc.DocumentElement()->AppendElement("Image").SetValue(Picture());
    for (auto _ : state) benchmark::DoNotOptimize(doc.Serialise());
}

void BM_PugiWriteResponse(benchmark::State& state) {
    pugi::xml_document doc;
    // format_no_declaration below only stops pugixml from adding a default declaration; this node
    // is written all the same.
    doc.append_child(pugi::node_declaration).append_attribute("version") = "1.0";
    doc.append_child("Response").append_child("Image").text().set(Base64Encode(Picture()).c_str());
    for (auto _ : state) {
        StringWriter writer;
        doc.save(writer, "\t", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
        benchmark::DoNotOptimize(writer.out);
    }
}

// The function names become the benchmark names, and main passes the same names to PrintRatio, so
// a renamed function needs its line there changed too.
BENCHMARK(BM_OrvexParseConfig)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PugiParseConfig)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrvexWriteConfig)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PugiWriteConfig)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrvexParseResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PugiParseResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrvexWriteResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PugiWriteResponse)->Unit(benchmark::kMicrosecond);

}  // namespace

// A picture request whose paint description names every layer of a large
// map, each with its own pen: the largest kind of request clients send.
std::string PaintRequest() {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<MakeImage DbName=\"town\" Width=\"960\" "
        "Height=\"800\" ZoomScale=\"0.0005\" X=\"6123456.75\" Y=\"7456123.25\" Format=\"PNG\" "
        "SelectedObject=\"12345\">\r\n\t<Paint>\r\n";
    // Each pass adds four elements (paint, layer, contour, pen), with ids L0 to L399; with
    // MakeImage and Paint around them the request has 1,602 elements.
    for (int l = 0; l < 400; ++l) {
        text += "\t\t<paint>\r\n\t\t\t<layer oid=\"L" + std::to_string(l) + "\"/>\r\n";
        text += "\t\t\t<contour>\r\n\t\t\t\t<pen color=\"#FF0000\" width=\"0.5\"/>\r\n\t\t\t</contour>\r\n";
        text += "\t\t</paint>\r\n";
    }
    return text + "\t</Paint>\r\n</MakeImage>\r\n";
}

// pugixml allocates with malloc: its blocks are counted through its own hooks.
void* PugiAllocate(std::size_t size) {
    // A failed malloc is passed on as null, which pugixml checks for, whereas operator new above
    // throws.
    void* p = std::malloc(size);
    if (p != nullptr) gHeapInUse += malloc_usable_size(p);
    return p;
}
void PugiDeallocate(void* p) {
    if (p != nullptr) gHeapInUse -= malloc_usable_size(p);
    std::free(p);
}

// Memory held by the parsed document (all of it on the heap), per node; beside it what pugixml holds for the same
// text (which keeps element texts as nodes of their own, so the figure
// divides by our count of nodes).
void ReportMemory(const char* what, const std::string& text) {
    const std::size_t before = gHeapInUse;
    // Allocated after the first reading, so the XmlDocument object itself counts too; held is read
    // before the vector below takes memory of its own.
    auto doc = std::make_unique<XmlDocument>();
    doc->Parse(text);
    const std::size_t held = gHeapInUse - before;
    std::size_t nodes = 0, attributes = 0;
    // Walks the tree with an explicit stack instead of recursion. Nodes are counted as children of
    // the popped one, so Top itself is left out.
    std::vector<const XmlNode*> stack{&doc->Top()};
    while (!stack.empty()) {
        const XmlNode* node = stack.back();
        stack.pop_back();
        for (const XmlNode* child : node->Children()) {
            ++nodes;
            for ([[maybe_unused]] const XmlAttribute& a : child->Attributes()) ++attributes;
            stack.push_back(child);
        }
    }
    std::size_t pugiHeld = 0;
    {
        // The hooks must be in place before the document allocates, so that one pair takes and
        // returns its blocks. They are global and not reset, so the pugixml benchmarks run later
        // go through them too. The pugiDoc object is on the stack and outside the figure.
        pugi::set_memory_management_functions(PugiAllocate, PugiDeallocate);
        const std::size_t pugiBefore = gHeapInUse;
        pugi::xml_document pugiDoc;
        pugiDoc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
        pugiHeld = gHeapInUse - pugiBefore;
    }
    auto perNode = [nodes](std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(nodes); };
    // The differences are unsigned, so they rely on each document holding at least as many bytes
    // as its text. For example, 300,000 bytes held for a text of 100,000 and 1,000 nodes print as
    // 300 and 200 per node.
    std::printf(
        "%s: %zu bytes of text, %zu nodes, %zu attributes; the document holds %zu bytes: %.0f per node, "
        "or %.0f per node past its copy of the text (aim: <= 64); pugixml holds %zu bytes: %.0f per node, "
        "%.0f past the text\n",
        what, text.size(), nodes, attributes, held, perNode(held), perNode(held - text.size()), pugiHeld,
        perNode(pugiHeld), perNode(pugiHeld - text.size()));
}

int main(int argc, char** argv) {
    // The first use of both texts, which builds them and the picture before memory or time is
    // measured.
    std::printf("configuration document: %zu bytes; response document: %zu bytes\n", ConfigText().size(),
                ResponseText().size());
    ReportMemory("picture request", PaintRequest());
    ReportMemory("configuration", ConfigText());
    const auto times = bench::RunAll(argc, argv);
    std::printf("\nRatios (ours / pugixml, time per operation):\n");
    bench::PrintRatio(times, "BM_OrvexParseConfig", "BM_PugiParseConfig", "aim: <= 1.5");
    bench::PrintRatio(times, "BM_OrvexWriteConfig", "BM_PugiWriteConfig", "aim: <= 1");
    bench::PrintRatio(times, "BM_OrvexParseResponse", "BM_PugiParseResponse", "aim: <= 1.5");
    bench::PrintRatio(times, "BM_OrvexWriteResponse", "BM_PugiWriteResponse", "aim: <= 1");
    return 0;
}
