// libFuzzer target over the protocol's JSON readers: any bytes must give a value or a failure text,
// never a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/json_fields.h"
#include "protocol/json_reader.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "protocol/terminal_types.h"

using namespace vantor::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto v = parse_json(text)) {
        JsonValue a = *v, b = *v, c = *v;
        if (auto info = deserialize_terminal_info(a)) (void)debug_terminal_info(*info, {true, 0});
        (void)deserialize_terminal_lifecycle(b);
        (void)deserialize_role(c);
    } else {
        (void)v.error().text();
    }

    // A record read straight from the text, whose unknown members go through the skipper.
    static constexpr std::string_view keys[] = {"token", "n"};
    std::string token;
    uint32_t n = 0;
    TextReader r(text);
    auto rec = read_record_text(r, {"struct Probe", keys, 2}, [&](size_t k, TextReader& tr) {
        return k == 0 ? read_text_field(tr, token, "a string") : read_text_field(tr, n, "u32");
    });
    if (rec) (void)r.end();

    if (auto env = deserialize_envelope(text)) {
        auto again = serialize_envelope(*env);
        if (again) {
            auto back = deserialize_envelope(*again);
            if (!back || !(*back == *env)) __builtin_trap();  // what we write we must read back
        }
    }

    // The quick reader reads only what the full reader reads alike.
    if (auto quick = deserialize_response_quick(text)) {
        auto full = deserialize_response_full(text);
        if (!full || !(*full == *quick)) __builtin_trap();
    }

    if (auto response = deserialize_response(text)) {
        (void)debug_response(*response);
        auto again = serialize_response_text(*response);
        if (again) {
            auto back = deserialize_response(*again);
            if (!back || !(*back == *response)) __builtin_trap();
        }
    }
    return 0;
}
