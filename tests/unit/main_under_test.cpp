// The program's entry point compiled under another name, so that the tests
// can run it as a function against the doubles.
#define main musicbox_main
#include "main.cpp"  // NOLINT(bugprone-suspicious-include): the point of this file
