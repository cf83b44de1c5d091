// The system-sleep interface of a zero-power optical drive: told when the
// adapter enters D3 and leaves it.
#pragma once

class AhciAdapterPowerObserver {
public:
    virtual void enterSystemSleep() = 0;
    virtual void exitSystemSleep() = 0;

protected:
    ~AhciAdapterPowerObserver() = default;
};
