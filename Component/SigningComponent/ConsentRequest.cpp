/*
 * Turns a consent Request into a length-framed text record and parses such a record back,
 * strictly. encode writes each field as name, space, decimal length, line feed, value and line
 * feed in a fixed order, ending with an empty "end" field. decode refuses broken framing, unknown
 * names, bad kind, language or save values, an unpaired field and value, and records missing a
 * kind or the end, and it fills the caller's Request only on success.
 */
#include "Component/SigningComponent/ConsentRequest.h"

#include <cstdlib>

namespace consent {

namespace {

// The position of each name is its Kind value: encode indexes by kind and decode maps a name back
// by position, so this order must follow the Kind enumeration.
const char* const kKindNames[] = {"grant",  "sign",     "signbatch", "add",  "delete",
                                  "export", "generate", "pick",      "file", "certificate"};
constexpr int kKinds = static_cast<int>(sizeof(kKindNames) / sizeof(kKindNames[0]));

// One field: its name, a space, the value's length in decimal, a line feed, the value and a
// line feed.
void put(std::string& out, const char* name, const std::string& value) {
    // For example, put(out, "save", "1") appends "save 1\n1\n".
    out += name;
    out += ' ';
    out += std::to_string(value.size());
    out += '\n';
    out += value;
    out += '\n';
}

// Accepts only the exact decimal values of the four listed languages; "01" fails because to_string
// never pads.
bool languageOf(const std::string& text, Language& language) {
    for (Language known : {Language::TraditionalChinese, Language::English, Language::Japanese,
                           Language::SimplifiedChinese})
        if (text == std::to_string(static_cast<int>(known))) {
            language = known;
            return true;
        }
    return false;
}

} // namespace

std::string encode(const Request& request) {
    std::string out;
    // request.kind must lie within kKindNames, since it indexes the array directly.
    put(out, "kind", kKindNames[static_cast<int>(request.kind)]);
    put(out, "language", std::to_string(static_cast<int>(request.language)));
    put(out, "origin", request.origin);
    put(out, "message", request.pageMessage);
    put(out, "certificate", request.certificate);
    put(out, "data", request.data);
    for (const std::string& choice : request.choices)
        put(out, "choice", choice);
    put(out, "save", request.save ? "1" : "0");
    put(out, "title", request.pageTitle);
    put(out, "filter", request.filterName);
    put(out, "patterns", request.patterns);
    put(out, "name", request.suggestedName);
    for (const auto& field : request.fields) {
        put(out, "field", field.first);
        put(out, "value", field.second);
    }
    // A request cut between two fields would read as a shorter one; only a whole one ends so.
    put(out, "end", "");
    return out;
}

bool decode(const std::string& bytes, Request& request) {
    // The size limit is checked before any parsing.
    if (bytes.size() > kMaxRequestBytes) return false;
    Request out;
    bool haveKind = false, pendingField = false, ended = false;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t space = bytes.find(' ', at);
        // A name has 1 to 16 characters before its space.
        if (space == std::string::npos || space == at || space - at > 16) return false;
        const std::string name = bytes.substr(at, space - at);
        const std::size_t newline = bytes.find('\n', space + 1);
        // At most nine length digits keep length below 10^9, so the accumulation below cannot
        // overflow.
        if (newline == std::string::npos || newline == space + 1 || newline - space - 1 > 9) return false;
        std::size_t length = 0;
        for (std::size_t i = space + 1; i < newline; ++i) {
            if (bytes[i] < '0' || bytes[i] > '9') return false;
            length = length * 10 + static_cast<std::size_t>(bytes[i] - '0');
        }
        const std::size_t begin = newline + 1;
        // The value must fit and be followed by a line feed. For "data 3\nabc\n" the space is at
        // 4, the line feed at 6 and begin at 7, so bytes[10] must be '\n'.
        if (length > bytes.size() - begin || bytes.size() - begin - length < 1 || bytes[begin + length] != '\n')
            return false;
        std::string value = bytes.substr(begin, length);
        at = begin + length + 1;

        if (ended) return false; // nothing after the end
        // After "field" only "value" may come, and "value" is allowed nowhere else, so
        // fields.back() below always has an entry.
        if (pendingField != (name == "value")) return false; // a field's name and value come as a pair
        if (name == "kind") {
            int kind = 0;
            while (kind < kKinds && value != kKindNames[kind])
                ++kind;
            if (kind == kKinds) return false;
            out.kind = static_cast<Kind>(kind);
            haveKind = true;
        } else if (name == "language") {
            if (!languageOf(value, out.language)) return false;
        } else if (name == "origin") {
            out.origin = std::move(value);
        } else if (name == "message") {
            out.pageMessage = std::move(value);
        } else if (name == "certificate") {
            out.certificate = std::move(value);
        } else if (name == "data") {
            out.data = std::move(value);
        } else if (name == "choice") {
            out.choices.push_back(std::move(value));
        } else if (name == "save") {
            if (value != "0" && value != "1") return false;
            out.save = value == "1";
        } else if (name == "title") {
            out.pageTitle = std::move(value);
        } else if (name == "filter") {
            out.filterName = std::move(value);
        } else if (name == "patterns") {
            out.patterns = std::move(value);
        } else if (name == "name") {
            out.suggestedName = std::move(value);
        } else if (name == "field") {
            out.fields.emplace_back(std::move(value), std::string());
            pendingField = true;
        } else if (name == "end") {
            if (!value.empty()) return false;
            ended = true;
        } else if (name == "value") {
            out.fields.back().second = std::move(value);
            pendingField = false;
        } else {
            return false;
        }
    }
    // A missing kind, an unanswered field or a missing end rejects the record while request stays
    // unchanged, since everything was built in out.
    if (!haveKind || pendingField || !ended) return false;
    request = std::move(out);
    return true;
}

} // namespace consent
