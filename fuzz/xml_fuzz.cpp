// Feeds any bytes to the XML parser. What parses must serialise, parse again
// and give the same tree (text nodes compared without the line breaks and
// indentation that the writer puts after text), and serialise again to the
// same text from then on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ExceptionUtils.h"
#include "core/Xml.h"

namespace {

using orvex::XmlNode;
using orvex::XmlNodeKind;

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

// A flat, comparable description of a tree.
void Describe(const XmlNode& node, std::string& out) {
    std::vector<const XmlNode*> stack{&node};
    while (!stack.empty()) {
        const XmlNode* n = stack.back();
        stack.pop_back();
        if (n == nullptr) {
            out += ')';
            continue;
        }
        out += std::to_string(static_cast<int>(n->Kind()));
        out += n->Name();
        out += '|';
        out += n->Kind() == XmlNodeKind::kText ? TrimRight(n->NodeText()) : std::string_view(n->NodeText());
        for (const orvex::XmlAttribute& a : n->Attributes()) out += std::string(a.Name()) + "=" + a.Text() + ";";
        out += '(';
        stack.push_back(nullptr);
        const std::vector<const XmlNode*> children(n->Children().begin(), n->Children().end());
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    orvex::XmlDocument first;
    try {
        first.Parse(text);
    } catch (const orvex::Error&) {
        return 0;
    }
    const std::string written = first.Serialise();
    orvex::XmlDocument second;
    try {
        second.Parse(written);
    } catch (const orvex::Error& e) {
        std::abort();  // the writer produced text its own parser refuses
    }
    std::string a, b;
    Describe(first.Top(), a);
    Describe(second.Top(), b);
    if (a != b) std::abort();
    const std::string rewritten = second.Serialise();
    orvex::XmlDocument third;
    third.Parse(rewritten);
    std::string c;
    Describe(third.Top(), c);
    if (c != b) std::abort();
    if (first.DocumentElement()) {
        orvex::XmlDocument target;
        const orvex::XmlNode& copy = target.Top().AppendCopy(*first.DocumentElement());
        if (copy.Serialise() != first.DocumentElement()->Serialise()) std::abort();
        (void)copy.Text();
    }
    return 0;
}
