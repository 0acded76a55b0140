#include "oci/image.h"

#include <nlohmann/json.hpp>

namespace kiv::oci {

namespace {

using ojson = nlohmann::ordered_json;

ojson descriptorJSON(const Descriptor& d) {
    ojson o = ojson::object();
    o["mediaType"] = d.mediaType;
    o["digest"] = d.digest;
    o["size"] = d.size;
    if (d.platform) {
        ojson p = ojson::object();
        p["os"] = d.platform->os;
        p["architecture"] = d.platform->architecture;
        if (!d.platform->variant.empty()) p["variant"] = d.platform->variant;
        o["platform"] = p;
    }
    return o;
}

std::string text(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return "";
    return it->get<std::string>();
}

}  // namespace

std::string imageFileText(const Image& img) {
    ojson o = ojson::object();
    o["ref"] = img.Ref;
    o["digest"] = img.Digest;
    o["manifest"] = img.Manifest;
    o["config"] = img.Config;
    o["arch"] = img.Arch;
    if (img.Layers) {
        ojson l = ojson::array();
        for (auto& d : *img.Layers) l.push_back(descriptorJSON(d));
        o["layers"] = l;
    } else {
        o["layers"] = nullptr;
    }
    if (img.Env) o["env"] = *img.Env;
    else o["env"] = nullptr;
    if (!img.WorkDir.empty()) o["workdir"] = img.WorkDir;
    if (!img.User.empty()) o["user"] = img.User;
    if (!img.Labels.empty()) {
        ojson l = ojson::object();
        for (auto& [k, v] : img.Labels) l[k] = v;
        o["labels"] = l;
    }
    return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<Image> parseImage(std::string_view s) {
    try {
        auto o = nlohmann::json::parse(s);
        if (!o.is_object()) return fail("image record is not an object");
        Image img;
        img.Ref = text(o, "ref");
        img.Digest = text(o, "digest");
        img.Manifest = text(o, "manifest");
        img.Config = text(o, "config");
        img.Arch = text(o, "arch");
        if (auto it = o.find("layers"); it != o.end() && !it->is_null()) {
            img.Layers.emplace();
            for (auto& d : *it) {
                Descriptor x;
                x.mediaType = text(d, "mediaType");
                x.digest = text(d, "digest");
                if (auto sz = d.find("size"); sz != d.end() && !sz->is_null()) x.size = sz->get<int64_t>();
                if (auto p = d.find("platform"); p != d.end() && !p->is_null())
                    x.platform = Platform{text(*p, "os"), text(*p, "architecture"), text(*p, "variant")};
                img.Layers->push_back(std::move(x));
            }
        }
        if (auto it = o.find("env"); it != o.end() && !it->is_null())
            img.Env = it->get<std::vector<std::string>>();
        img.WorkDir = text(o, "workdir");
        img.User = text(o, "user");
        if (auto it = o.find("labels"); it != o.end() && !it->is_null())
            img.Labels = it->get<std::map<std::string, std::string>>();
        return img;
    } catch (const std::exception& e) {
        return fail(std::string("image record: ") + e.what());
    }
}

}  // namespace kiv::oci
