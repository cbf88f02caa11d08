// The campaign picker and the previous address-list picker.
#include "QmCamp.h"

// Not part of this program yet: nothing is chosen.
bool CallQmCamp() { return false; }
std::string SelectAddressList() { return {}; }
