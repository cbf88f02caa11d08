#pragma once
// Content types of file extensions and of data signatures.
#include <string>
#include <string_view>

namespace ctMIME {

// The content-types table is read from /etc/mime.types unless another file is set (tests).
void SetMimeTypesFile(const std::string& path);
// "application/octet-stream" when the extension is not listed.
std::string ContentTypeOfExtension(std::string_view fileName);
// The first extension listed for the type, with its dot ("" when none).
std::string ExtensionOfContentType(std::string_view contentType);
// The type that the data's own signature shows (JPEG, PNG, GIF, BMP), or "".
std::string ContentTypeOfData(std::string_view data);

}  // namespace ctMIME
