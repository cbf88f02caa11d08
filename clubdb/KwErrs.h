#pragma once
// Texts for people from engine and system error numbers, and the boxes shown after failures.
#include <cstdint>
#include <string>

extern int32_t KwApproxOpenFiles;  // approximate number of files the fileblocks hold open

std::string DiskFullText(int32_t code);
void DiskFull(int32_t code);  // throws std::runtime_error("KwErrs.DiskFull:\r...")
std::string FileOpenErrText(const std::string& fileName, int32_t code);
void FileOpenErr(const std::string& fileName, int32_t code);
std::string CheckIsamErrorText(int32_t code, const std::string& fileName,
                               const std::string& label);
// False when code is 0 or one of the accepted codes; else shows the error box and returns true.
bool CheckIsamError(int32_t accept1, int32_t accept2, int32_t accept3, int32_t code,
                    const std::string& fileName, const std::string& label);
std::string NotOpenText(const std::string& fileName, int32_t code, const std::string& label);
void ShowNotOpen(const std::string& fileName, int32_t code, const std::string& label);
bool AskYesNo(const std::string& text);
