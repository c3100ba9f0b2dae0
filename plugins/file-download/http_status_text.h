#pragma once
// The failure text of an HTTP error status, as downloads report it:
// "HTTP status client error (404 Not Found)" for 400 to 499,
// "HTTP status server error (503 Service Unavailable)" for 500 to 599, and the
// code alone in the brackets when it has no standard reason phrase.
#include <string>

namespace cadra::file_download {

// Only for codes from 400 to 599.
std::string http_status_error_text(long code);

}  // namespace cadra::file_download
