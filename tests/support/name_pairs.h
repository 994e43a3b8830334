// Pairs of names that some file system takes for one file and another
// keeps apart: case in ASCII and beyond, compatibility forms, full case
// folding, composed and decomposed forms, the letters that upper-case tables
// and case folding treat differently, and pairs aimed at short digests.
#pragma once

namespace testsupport {

struct NamePair {
  const char* a;
  const char* b;
  const char* what;
};

inline constexpr NamePair kFoldingPairs[] = {
    {"README", "readme", "ASCII case"},
    {"\xe2\x85\xa0", "\xe2\x85\xb0", "Roman numeral one"},
    {"\xe2\x92\xb6", "\xe2\x93\x90", "circled A"},
    {"\xe1\x82\xa0", "\xe2\xb4\x80", "Georgian An"},
    {"\xe2\xb2\x80", "\xe2\xb2\x81", "Coptic Alfa"},
    {"\xea\x99\x80", "\xea\x99\x81", "Cyrillic Zemlya"},
    {"\xc3\x9f", "ss", "sharp s, ss"},
    {"\xc3\x9f", "\xe1\xba\x9e", "sharp s, capital sharp s"},
    {"\xef\xac\x80", "ff", "ligature ff"},
    {"\xc2\xb5", "\xce\xbc", "micro sign, mu"},
    {"\xe1\x8e\xa0", "\xea\xad\xb0", "Cherokee A"},
    {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "Deseret Long I"},
    {"\xf0\x9e\xa4\x80", "\xf0\x9e\xa4\xa2", "Adlam Alif"},
    {"\xed\x95\x9c", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", "Hangul han, NFC and NFD"},
    {"caf\xc3\xa9", "cafe\xcc\x81", "cafe, NFC and NFD"},
    {"\xe2\x84\xaa", "k", "Kelvin sign, k"},
    {"\xe2\x84\xab", "\xc3\xa5", "Angstrom sign, a with ring"},
    {"\xe2\x84\xab", "\xc3\x85", "Angstrom sign, A with ring"},
    {"\xe2\x84\xa6", "\xcf\x89", "Ohm sign, omega"},
    {"\xc7\x85", "\xc7\x86", "Dz with caron, title and lower"},
    {"\xc7\x84", "\xc7\x85", "Dz with caron, upper and title"},
    {"\xc5\xbf", "s", "long s, s"},
    {"\xe2\xb1\xaf", "\xc9\x90", "turned A"},
    {"\xcf\x82", "\xcf\x83", "final sigma, sigma"},
    {"\xc4\xb1", "I", "dotless i, I"},
    {"CoLLidiNGNAMeSFOrprobe7x", "ColLIdingnAmEsFoRprobe7x", "a pair aimed at a short digest"},
    {"caf\xc3\xa9-48861", "cafe\xcc\x81-48861", "a pair whose short digests agree"},
};

}  // namespace testsupport
