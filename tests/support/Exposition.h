// A strict reader of the Prometheus text exposition format (0.0.4), for
// tests that check the service's metrics by their numbers: every line must
// be a comment, a HELP or TYPE line, or a well-formed sample, or it fails.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

// One sample line. The labels are in a map, so the order in which the text lists them does not
// matter when two sets are compared. A timestamp is checked on reading but not kept.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// The constructor reads the whole text and throws at the first bad line, so an object that exists
// holds a fully parsed text. Names, labels and values are copied out of it, and the text need not
// outlive the constructor.
class Exposition {
public:
    explicit Exposition(std::string_view text) {
        std::size_t lineNo = 0;
        while (!text.empty()) {
            ++lineNo;
            const std::size_t lf = text.find('\n');
            // A text cut off in its last line fails here, even if what is left of that line would
            // parse. An empty text is accepted and gives no samples.
            if (lf == std::string_view::npos) throw Bad(lineNo, "the last line has no line feed");
            const std::string_view line = text.substr(0, lf);
            text.remove_prefix(lf + 1);
            // Empty lines are skipped only after they are counted, so the number in a message
            // matches the text.
            if (line.empty()) continue;
            if (line[0] == '#') {
                Comment(line, lineNo);
            } else {
                samples_.push_back(ReadSample(line, lineNo));
            }
        }
    }

    const std::vector<Sample>& Samples() const { return samples_; }
    // The TYPE a metric family was given, empty when none.
    std::string Type(const std::string& family) const {
        const auto it = types_.find(family);
        return it == types_.end() ? std::string() : it->second;
    }
    // The one sample of that name whose labels are exactly these; fails when
    // there is none or more than one.
    double Value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
        // The search goes on after a match in order to find duplicates, which the constructor lets
        // through. Labels must match in full: asking for command="Search" alone does not find a
        // sample that also has a process label.
        const Sample* found = nullptr;
        for (const Sample& s : samples_)
            if (s.name == name && s.labels == labels) {
                if (found != nullptr) throw std::runtime_error("two samples " + name);
                found = &s;
            }
        if (found == nullptr) throw std::runtime_error("no sample " + name + Describe(labels));
        return found->value;
    }
    // The sum over the samples of that name whose labels include these.
    double Sum(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
        // Labels that are not asked for are ignored, so samples of 1 and 2 that differ only in
        // process add up to 3. Unlike Value, no match is no failure and gives 0.
        double sum = 0;
        for (const Sample& s : samples_) {
            if (s.name != name) continue;
            bool all = true;
            for (const auto& [k, v] : labels) {
                const auto it = s.labels.find(k);
                all = all && it != s.labels.end() && it->second == v;
            }
            if (all) sum += s.value;
        }
        return sum;
    }
    // The samples of that name.
    std::vector<Sample> All(const std::string& name) const {
        std::vector<Sample> out;
        for (const Sample& s : samples_)
            if (s.name == name) out.push_back(s);
        return out;
    }

private:
    // Returns the exception and leaves the throw to the caller, where it shows that the path ends.
    static std::runtime_error Bad(std::size_t lineNo, const std::string& why) {
        return std::runtime_error("exposition line " + std::to_string(lineNo) + ": " + why);
    }
    static std::string Describe(const std::map<std::string, std::string>& labels) {
        std::string out = "{";
        for (const auto& [k, v] : labels) out += k + "=" + v + ",";
        return out + "}";
    }
    static bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
    static bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }
    // A metric name (or, without colons, a label name) at the front of s.
    static std::string TakeName(std::string_view& s, bool colons, std::size_t lineNo) {
        // Takes the longest run of name characters, of which the first may not be a digit: "2xx"
        // gives n = 0 and fails. Without colons "a:b" yields "a", and the caller then fails on the
        // colon where it expects =.
        std::size_t n = 0;
        while (n < s.size() && NameChar(s[n]) && (colons || s[n] != ':') && (n > 0 || NameStart(s[n]))) ++n;
        if (n == 0) throw Bad(lineNo, "a name was expected at \"" + std::string(s) + "\"");
        std::string name(s.substr(0, n));
        s.remove_prefix(n);
        return name;
    }
    static void SkipBlanks(std::string_view& s) {
        while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
    }
    static double TakeNumber(std::string_view& s, std::size_t lineNo) {
        std::size_t n = 0;
        while (n < s.size() && s[n] != ' ' && s[n] != '\t') ++n;
        // strtod needs a terminating zero, which a view into the line does not have, hence the
        // copy.
        const std::string text(s.substr(0, n));
        s.remove_prefix(n);
        if (text == "+Inf") return INFINITY;
        if (text == "-Inf") return -INFINITY;
        if (text == "NaN") return NAN;
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // strtod also reads hexadecimal numbers and words such as "inf" or "nan"; the letters
        // listed here rule those out, while 1e5 passes. Empty text needs its own test, because
        // strtod then stops at the terminating zero as it does after a good number.
        if (text.empty() || *end != '\0' || text.find_first_of("xXpPiInN") != std::string::npos)
            throw Bad(lineNo, "\"" + text + "\" is no number");
        return value;
    }

    void Comment(std::string_view line, std::size_t lineNo) {
        std::string_view rest = line.substr(1);
        SkipBlanks(rest);
        const bool help = rest.rfind("HELP", 0) == 0, type = rest.rfind("TYPE", 0) == 0;
        if (!help && !type) return;  // any other comment
        rest.remove_prefix(4);
        // The keyword must end here: "# HELPER x" and a bare "# TYPE" are ordinary comments.
        if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) return;
        SkipBlanks(rest);
        const std::string family = TakeName(rest, true, lineNo);
        if (help) {
            // insert reports false for a family already in the set. The help text itself is not
            // looked at.
            if (!helps_.insert(family).second) throw Bad(lineNo, "a second HELP for " + family);
            return;
        }
        SkipBlanks(rest);
        // The kind is all that remains of the line, so "counter" followed by a blank is an unknown
        // type.
        const std::string kind(rest);
        if (kind != "counter" && kind != "gauge" && kind != "histogram" && kind != "summary" && kind != "untyped")
            throw Bad(lineNo, "unknown type " + kind);
        if (!types_.emplace(family, kind).second) throw Bad(lineNo, "a second TYPE for " + family);
        // A TYPE line has to come before the samples it describes, so those read so far are
        // searched for its family.
        for (const Sample& s : samples_)
            if (s.name == family) throw Bad(lineNo, "TYPE after the samples of " + family);
    }

    // Eats the line from the front, each step leaving the rest to the next. In a{b="c"} 3 1000 the
    // name is a, the one label b is c, the value is 3 and 1000 is the timestamp.
    Sample ReadSample(std::string_view line, std::size_t lineNo) {
        Sample sample;
        sample.name = TakeName(line, true, lineNo);
        if (!line.empty() && line[0] == '{') {
            line.remove_prefix(1);
            while (true) {
                SkipBlanks(line);
                // Testing for the brace at the head of the loop admits both {} and a comma after
                // the last label. The brace stays in the line, since both ways out of the loop
                // leave it to be removed below.
                if (!line.empty() && line[0] == '}') break;
                const std::string label = TakeName(line, false, lineNo);
                SkipBlanks(line);
                if (line.empty() || line[0] != '=') throw Bad(lineNo, "= expected after " + label);
                line.remove_prefix(1);
                SkipBlanks(line);
                if (line.empty() || line[0] != '"') throw Bad(lineNo, "a quoted value expected for " + label);
                line.remove_prefix(1);
                std::string value;
                while (true) {
                    if (line.empty()) throw Bad(lineNo, "unterminated value of " + label);
                    const char c = line[0];
                    line.remove_prefix(1);
                    if (c == '"') break;
                    // A backslash and the character after it are taken together, so an escaped
                    // quote joins the value and does not end it: a\"b reads as a"b.
                    if (c == '\\') {
                        if (line.empty()) throw Bad(lineNo, "a lone backslash");
                        const char e = line[0];
                        line.remove_prefix(1);
                        if (e == 'n')
                            value += '\n';
                        else if (e == '\\' || e == '"')
                            value += e;
                        else
                            throw Bad(lineNo, std::string("unknown escape \\") + e);
                    } else {
                        value += c;
                    }
                }
                // A label given twice fails even when both values are the same.
                if (!sample.labels.emplace(label, value).second) throw Bad(lineNo, "label " + label + " twice");
                SkipBlanks(line);
                if (!line.empty() && line[0] == ',') {
                    line.remove_prefix(1);
                    continue;
                }
                if (line.empty() || line[0] != '}') throw Bad(lineNo, ", or } expected");
                break;
            }
            line.remove_prefix(1);
        }
        // The blank is required after a closing brace too: a{b="c"}3 fails.
        if (line.empty() || (line[0] != ' ' && line[0] != '\t')) throw Bad(lineNo, "a blank before the value expected");
        SkipBlanks(line);
        sample.value = TakeNumber(line, lineNo);
        SkipBlanks(line);
        if (!line.empty()) {
            // An optional timestamp: an integer of milliseconds.
            const double stamp = TakeNumber(line, lineNo);
            // Nothing may follow the timestamp, and it must be whole: 1000 passes, 12.5 does not.
            // NaN fails as well, as it equals nothing, not even itself.
            SkipBlanks(line);
            if (!line.empty() || stamp != std::floor(stamp)) throw Bad(lineNo, "trailing text");
        }
        return sample;
    }

    // In the order of the text, which All keeps.
    std::vector<Sample> samples_;
    std::map<std::string, std::string> types_;
    // Only the families' names, kept to notice a repeated HELP.
    std::set<std::string> helps_;
};

}  // namespace orvex::testing
