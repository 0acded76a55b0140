// The image record (images/<id>/image.json) and the registry descriptors it lists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kiv::oci {

struct Platform {
    std::string os;
    std::string architecture;
    std::string variant;  // left out when empty
};

struct Descriptor {
    std::string mediaType;
    std::string digest;
    int64_t size = 0;
    std::optional<Platform> platform;  // left out when absent
};

struct Image {
    std::string Ref;
    std::string digest;
    std::string Manifest;
    std::string Config;
    std::string arch;
    std::optional<std::vector<Descriptor>> layers;  // absent is written as null
    std::optional<std::vector<std::string>> env;
    std::string workDir;                        // left out when empty
    std::string user;                           // left out when empty
    std::map<std::string, std::string> labels;  // left out when empty
};

// The file form: keys in record order, two blanks per level, one "\n" at the end.
std::string imageFileText(const Image& img);

// Any JSON object with the record's keys; missing keys read as empty.
Result<Image> parseImage(std::string_view text);

}  // namespace kiv::oci
