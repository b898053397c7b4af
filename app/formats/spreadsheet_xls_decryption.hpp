#pragma once
// Decryption of XLS workbooks protected with the well-known default password (which Excel uses for
// protected structure and which opens without asking). Part of the XLS reader. Thread-safe.
#include <string>
#include <string_view>

namespace fenra::sheet_internal {

// Decrypts the record stream in place when its FILEPASS record (`filepass`, the record's data) is
// RC4 with the default password. False, with the stream untouched, when the password is another
// one or the scheme is one this reader does not decrypt.
bool decrypt_with_default_password(std::string& stream, std::string_view filepass);

}  // namespace fenra::sheet_internal
