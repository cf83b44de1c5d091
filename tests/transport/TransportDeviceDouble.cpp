// The transport's own tests put devices into bus tables the way a bus scan
// does; until the product's device is linked in, this stands for it with the
// queue part and the marks a new device has. Linked after the driver library,
// so the product's device wins once it is there.
#include <cstring>

#include "tests/transport/TransportFixture.h"
#include "transport/TransportDevice.h"

TransportDevice::TransportDevice(TransportBus* owner, UCHAR targetId, UCHAR lunId, Transport* transport,
                                 PlatformContext* context)
    : DeviceQueue(transport, context),
      bus(owner),
      address(static_cast<ULONG>(owner->path) | static_cast<ULONG>(targetId) << 8 | static_cast<ULONG>(lunId) << 16 |
              0xFFu << 24),
      result(kDeviceResultNone),
      reassignable(1),
      dumpFileUnit(0),
      smartConfigured(0),
      step(0),
      newIdentity(nullptr),
      target(nullptr),
      retireTimer(&context->timers, this, nullptr),
      spinUpNeeded(0),
      spinUpsSent(0),
      puisEnabled(0),
      puisSupported(0),
      started(1),
      poweredDown(0),
      usageCapable(0),
      usageCount(0),
      reapplyTimer(&context->timers, this, nullptr),
      temperatureTimer(&context->timers, this, nullptr),
      shutdownStopTimer(&context->timers, this, nullptr),
      view(this) {
    depth = kDeviceQueueDepth;
    std::memset(inquiryData, 0, sizeof(inquiryData));
    std::memset(&identity, 0, sizeof(identity));
    std::memset(worldWideName, 0, sizeof(worldWideName));
    std::memset(retireEvent, 0, sizeof(retireEvent));
    scanLink.clear();
    scanLink.owner = this;
    std::memset(&stepCall, 0, sizeof(stepCall));
    powerLock.init();
}

TransportDevice::~TransportDevice() {}

void TransportDevice::retire() { ++transporttest::retireCalls(); }
