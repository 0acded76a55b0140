/*
 * Converts an image record between its Image struct and the JSON text stored on disk. Writing uses
 * ordered JSON, so keys appear in insertion order. It writes null for absent layers and env and
 * leaves out an empty workdir, user or labels. Reading accepts any JSON object, treats missing or
 * null keys as empty, and turns every parse or type error into a failed Result with an "image
 * record: " prefix.
 */
#include "oci/image.h"

#include <nlohmann/json.hpp>

namespace kiv::oci {

namespace {

using Ojson = nlohmann::ordered_json;

Ojson descriptorJSON(const Descriptor& d) {
    Ojson o = Ojson::object();
    o["mediaType"] = d.mediaType;
    o["digest"] = d.digest;
    o["size"] = d.size;
    if (d.platform) {
        Ojson p = Ojson::object();
        p["os"] = d.platform->os;
        p["architecture"] = d.platform->architecture;
        if (!d.platform->variant.empty()) p["variant"] = d.platform->variant;
        o["platform"] = p;
    }
    return o;
}

// Missing and null keys read as an empty string; a present key of another non-string type throws,
// and parseImage reports that as a failure.
std::string text(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return "";
    return it->get<std::string>();
}

}  // namespace

std::string imageFileText(const Image& img) {
    Ojson o = Ojson::object();
    o["ref"] = img.Ref;
    o["digest"] = img.digest;
    o["manifest"] = img.Manifest;
    o["config"] = img.Config;
    o["arch"] = img.arch;
    if (img.layers) {
        Ojson l = Ojson::array();
        for (auto& d : *img.layers) l.push_back(descriptorJSON(d));
        o["layers"] = l;
    } else {
        o["layers"] = nullptr;
    }
    if (img.env) o["env"] = *img.env;
    else o["env"] = nullptr;
    if (!img.workDir.empty()) o["workdir"] = img.workDir;
    if (!img.user.empty()) o["user"] = img.user;
    if (!img.labels.empty()) {
        Ojson l = Ojson::object();
        for (auto& [k, v] : img.labels) l[k] = v;
        o["labels"] = l;
    }
    // The output uses a two-space indent, keeps non-ASCII as it is, and replaces invalid UTF-8
    // instead of throwing; the trailing newline ends the file.
    return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<Image> parseImage(std::string_view s) {
    try {
        auto o = nlohmann::json::parse(s);
        if (!o.is_object()) return fail("image record is not an object");
        Image img;
        img.Ref = text(o, "ref");
        img.digest = text(o, "digest");
        img.Manifest = text(o, "manifest");
        img.Config = text(o, "config");
        img.arch = text(o, "arch");
        // An absent or null "layers" stays nullopt, so the null written by imageFileText reads
        // back as absent rather than as an empty list.
        if (auto it = o.find("layers"); it != o.end() && !it->is_null()) {
            img.layers.emplace();
            for (auto& d : *it) {
                Descriptor x;
                x.mediaType = text(d, "mediaType");
                x.digest = text(d, "digest");
                // A descriptor without a size keeps 0.
                if (auto sz = d.find("size"); sz != d.end() && !sz->is_null()) x.size = sz->get<int64_t>();
                if (auto p = d.find("platform"); p != d.end() && !p->is_null())
                    x.platform = Platform{text(*p, "os"), text(*p, "architecture"), text(*p, "variant")};
                img.layers->push_back(std::move(x));
            }
        }
        if (auto it = o.find("env"); it != o.end() && !it->is_null())
            img.env = it->get<std::vector<std::string>>();
        img.workDir = text(o, "workdir");
        img.user = text(o, "user");
        if (auto it = o.find("labels"); it != o.end() && !it->is_null())
            img.labels = it->get<std::map<std::string, std::string>>();
        return img;
    } catch (const std::exception& e) {
        return fail(std::string("image record: ") + e.what());
    }
}

}  // namespace kiv::oci
