# Core management: verifying, launching, supervising and stopping the Core. Paths are relative
# to helper/. core_digest.cpp is the only source that reads the generated digest header.
set(HELPER_CORE_MANAGEMENT_SOURCES
  src/service/hub/core_digest.cpp
  src/service/hub/core_launch.cpp
  src/service/hub/core_stderr.cpp
  src/service/hub/core_verification.cpp
  src/service/hub/managed_core.cpp
  src/service/hub/ping_operation.cpp
  src/service/hub/shutdown_release.cpp
  src/service/hub/start_operation.cpp
  src/service/hub/stop_operation.cpp
)
