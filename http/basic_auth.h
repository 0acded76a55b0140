// Basic credentials as an Authorization or Proxy-Authorization value.
#pragma once

#include <string>
#include <string_view>

namespace kiv::http {

std::string base64Encode(std::string_view s);
// "Basic " and the base64 of user ":" password.
std::string basicAuthorization(std::string_view user, std::string_view password);

}  // namespace kiv::http
