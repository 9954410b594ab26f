#pragma once
// A response body as UTF-8 text, decoded the way a browser reads a body of unknown charset.
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace qp {

// The encoding comes from a byte-order mark (which is dropped), else from the Content-Type
// charset, else UTF-8; UTF-16 and the Latin-1 family are decoded, any other label reads as
// UTF-8. Malformed sequences become U+FFFD.
std::string response_text(std::string_view body, std::string_view content_type);
std::string response_text(const platform::HttpResponse& response);

}  // namespace qp
