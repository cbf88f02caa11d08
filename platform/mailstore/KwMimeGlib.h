#pragma once
// Shared by the store's GMime files only.
namespace kw::mapi {
void EnsureGMime();  // initialises GMime once per process
}  // namespace kw::mapi
