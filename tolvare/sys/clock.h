// The system clock, as far as the run needs it: today's local date.
#pragma once

namespace tolvare {

struct Date {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Today's date in local time, read once per call.
  virtual Date today() = 0;
};

class SystemClock : public Clock {
 public:
  Date today() override;
};

}  // namespace tolvare
