// Test hooks of the tether service.
#ifndef TZ_TETHER_SERVICE_ZELVAN_TETHER_SERVICE_TESTING_H_
#define TZ_TETHER_SERVICE_ZELVAN_TETHER_SERVICE_TESTING_H_

namespace tether_service {

// Puts the service state (settings snapshot, status counter, capture number,
// byte count, last announced path) back to its process-start value. No
// camera callback may be running.
void ZelvanTetherServiceResetStateForTesting();

}  // namespace tether_service

#endif  // TZ_TETHER_SERVICE_ZELVAN_TETHER_SERVICE_TESTING_H_
