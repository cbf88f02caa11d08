#pragma once
// The club product's member and guest record layouts, as the mailer's data sets read them.
#include <string>

#include "KwAdo.h"

inline const char* const MemberRecordKey =
    "P IDNumber /S LastName; FirstName /S GhinNumber /S ParentID /S EMail1";
inline const char* const GuestRecordKey = "P GuestIDKey /S LastName; FirstName /S AltNum /S EMail1";
constexpr int32_t MemberRecordSize = 3013;
constexpr int32_t GuestRecordSize = 784;

// Gives the component its record name, key, layout and settings, opened read-only on
// clubFolder + "/Member.DAT" (resp. "/Guest.DAT") when a folder is given.
void SetMemberLayout(TKwDataSet& ds, const std::string& clubFolder = {});
void SetGuestLayout(TKwDataSet& ds, const std::string& clubFolder = {});
