/*
 * Keeps one retire() count, which the fixture zeroes for each test.
 */
#include "tests/transport/TransportFixture.h"

namespace transporttest {
int& retireCalls() {
    static int calls = 0;
    return calls;
}
}  // namespace transporttest
