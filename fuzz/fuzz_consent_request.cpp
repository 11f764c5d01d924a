// What the consent dialog does with its standard input before it draws anything: the request
// decoded, the data described, every text a page chose made a visible line, the suggested name
// judged. A visible line must itself pass as text, on one line.
#include "Component/SigningComponent/ConsentRequest.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void checkLine(const std::string& text) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{7}, std::size_t{400}}) {
        const std::string line = consent::visibleLine(text, limit, consent::Language::Japanese);
        const consent::DataDescription shown = consent::describeData(line);
        if (!shown.text || shown.lines > 1) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    consent::Request request;
    if (!consent::decode(input, request)) {
        // Whatever the bytes, as a page's line or data.
        checkLine(input);
        consent::describeData(input);
        consent::isPlainFileName(input);
        return 0;
    }
    const consent::DataDescription described = consent::describeData(request.data);
    if (described.bytes != request.data.size() || described.sha256.size() != 64) std::abort();
    for (const std::string* text : {&request.origin, &request.pageMessage, &request.certificate, &request.pageTitle,
                                    &request.filterName, &request.patterns, &request.suggestedName})
        checkLine(*text);
    for (const std::string& choice : request.choices)
        checkLine(choice);
    for (const auto& field : request.fields) {
        checkLine(field.first);
        checkLine(field.second);
    }
    const bool plain = consent::isPlainFileName(request.suggestedName);
    if (plain && (request.suggestedName.find('/') != std::string::npos || request.suggestedName[0] == '.'))
        std::abort();
    // What the component encodes, the dialog reads back the same.
    consent::Request again;
    if (!consent::decode(consent::encode(request), again) || consent::encode(again) != consent::encode(request))
        std::abort();
    return 0;
}
