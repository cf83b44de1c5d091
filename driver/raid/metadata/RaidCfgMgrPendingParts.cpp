// The expansion requests the dispatcher hands on to, until their own code
// joins the driver: each answers that it cannot be done.
#include "raid/metadata/RaidCfgMgr.h"

namespace {
constexpr ULONG kNotImplemented = static_cast<ULONG>(ConfigResult::NotImplemented);
}  // namespace

ULONG RaidCfgMgr::checkExpandArray() { return kNotImplemented; }

ULONG RaidCfgMgr::expandArray() { return kNotImplemented; }

ULONG RaidCfgMgr::parseMigration(const char*, ULONG, ULONG, ULONG) { return kNotImplemented; }
