// Trimming by Unicode White_Space, as the protocol's texts are compared after it.
#pragma once

#include <string_view>

namespace vantor::service {

// `text` without leading and trailing Unicode white space; invalid UTF-8 is never trimmed.
std::string_view trimUnicodeSpace(std::string_view text);

}  // namespace vantor::service
