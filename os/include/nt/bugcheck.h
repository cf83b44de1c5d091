// What an add-pages bug-check reason callback receives and answers, declared
// in our own form.
#pragma once

#include "nt/dump.h"

constexpr ULONG KB_ADD_PAGES_FLAG_VIRTUAL_ADDRESS = 0x1;
constexpr ULONG KB_ADD_PAGES_FLAG_PHYSICAL_ADDRESS = 0x2;
constexpr ULONG KB_ADD_PAGES_FLAG_ADDITIONAL_PAGES = 0x80000000;

struct KBUGCHECK_ADD_PAGES {
    PVOID Context;
    ULONG Flags;
    ULONG BugCheckCode;
    ULONG_PTR Address;
    ULONG_PTR Count;
};
static_assert(sizeof(KBUGCHECK_ADD_PAGES) == 32);
