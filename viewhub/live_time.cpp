#include "viewhub/live_time.h"

#include "viewhub/cgi_reply_parser.h"
#include "viewhub/hub_state.h"

namespace viewhub {
namespace {

constexpr int64_t kUnitsPerSecond = 10'000'000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDayNumber1601 = 584754;  // day number of 1601-01-01
constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr int32_t kDaysBeforeMonth[13] = {0,   31,  59,  90,  120, 151, 181,
                                          212, 243, 273, 304, 334, 365};

bool isLeap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Rounds a nanosecond count to 100-ns units, half away from zero.
int64_t roundedUnits(int64_t nanoseconds) {
  return nanoseconds >= 0 ? (nanoseconds + 50) / 100 : (nanoseconds - 50) / 100;
}

CLiveTime combine(const CLiveTime& time, const CLiveTimeSpan& span, int sign) {
  CLiveTime out;
  if (time.status == kLiveTimeNull || span.status == kLiveTimeNull) {
    out.status = kLiveTimeNull;
  } else if (time.status == kLiveTimeInvalid || span.status == kLiveTimeInvalid) {
    out.status = kLiveTimeInvalid;
  } else {
    out.status = kLiveTimeValid;
    out.value = static_cast<int64_t>(static_cast<uint64_t>(time.value) +
                                     static_cast<uint64_t>(sign * span.value));
  }
  return out;
}

}  // namespace

CLiveTimeSpan::CLiveTimeSpan(int32_t days, int32_t hours, int32_t minutes, int32_t seconds,
                             int32_t milliseconds, int32_t microseconds, int32_t nanoseconds)
    : status(kLiveTimeValid),
      value(int64_t{days} * 864'000'000'000 + int64_t{hours} * 36'000'000'000 +
            int64_t{minutes} * 600'000'000 + int64_t{seconds} * kUnitsPerSecond +
            int64_t{milliseconds} * 10'000 + int64_t{microseconds} * 10 +
            roundedUnits(nanoseconds)) {}

int CLiveTime::SetFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                         int32_t second, int32_t millisecond, int32_t microsecond,
                         int32_t nanosecond) {
  if (year < -29000 || year > 29000 || month < 1 || month > 12) return 0;
  const int64_t units = (int64_t{nanosecond} + 50) / 100;
  const int64_t micros = int64_t{microsecond} + units / 10;
  const int64_t millis = int64_t{millisecond} + micros / 1000;
  const int64_t seconds = int64_t{second} + millis / 1000;
  const int64_t minutes = int64_t{minute} + seconds / 60;
  const int64_t hours = int64_t{hour} + minutes / 60;
  const int64_t days = int64_t{day} + hours / 24;

  const int64_t y = year;
  int64_t dayNumber = y * 365 + y / 4 - y / 100 + y / 400 + kDaysBeforeMonth[month - 1] + days;
  if (month <= 2 && isLeap(y)) --dayNumber;
  const int64_t secondsOfDay = ((hours % 24) * 60 + minutes % 60) * 60 + seconds % 60;
  value = ((dayNumber - kDayNumber1601) * kSecondsPerDay + secondsOfDay) * kUnitsPerSecond +
          ((millis % 1000) * 1000 + micros % 1000) * 10 + units % 10;
  return 1;
}

int CLiveTime::GetFields(LiveTimeFields& out) const {
  // Counts before 1601 are outside the breakdown: they read as its first moment.
  const int64_t count = value < 0 ? 0 : value;
  const int64_t remainder = count % kUnitsPerSecond;
  const int64_t seconds = count / kUnitsPerSecond;
  const int64_t dayCount = seconds / kSecondsPerDay;
  const int64_t secondsOfDay = seconds % kSecondsPerDay;
  out.dayOfWeek = static_cast<int32_t>((dayCount + 584753) % 7 + 1);

  // Calendar date of the day count (days since 1970-01-01 in the civil
  // calendar arithmetic: 400-year eras of 146097 days starting in March, so
  // the leap day falls at the end of each era year).
  const int64_t z = dayCount - kDaysFrom1601To1970 + 719468;
  const int64_t era = z / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfMarchYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shiftedMonth = (5 * dayOfMarchYear + 2) / 153;  // 0 = March
  const int64_t day = dayOfMarchYear - (153 * shiftedMonth + 2) / 5 + 1;
  const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  out.year = static_cast<int32_t>(year);
  out.month = static_cast<int32_t>(month);
  out.day = static_cast<int32_t>(day);
  out.dayOfYear =
      kDaysBeforeMonth[month - 1] + static_cast<int32_t>(day) + (month > 2 && isLeap(year) ? 1 : 0);
  out.hour = static_cast<int32_t>(secondsOfDay / 3600);
  out.minute = static_cast<int32_t>((secondsOfDay / 60) % 60);
  out.second = static_cast<int32_t>(secondsOfDay % 60);
  out.millisecond = static_cast<int32_t>(remainder / 10 / 1000);
  out.microsecond = static_cast<int32_t>((remainder / 10) % 1000);
  out.nanosecond = static_cast<int32_t>((remainder % 10) * 100);
  return 1;
}

void CLiveTime::SetSystemTime(const platform::SystemTime& time) {
  status = SetFields(time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                     time.wMilliseconds)
               ? kLiveTimeValid
               : kLiveTimeInvalid;
}

int CLiveTime::GetSystemTime(platform::SystemTime& out) const {
  if (status != kLiveTimeValid) return 0;
  LiveTimeFields f{};
  GetFields(f);
  out.wYear = static_cast<uint16_t>(f.year);
  out.wMonth = static_cast<uint16_t>(f.month);
  out.wDayOfWeek = static_cast<uint16_t>(f.dayOfWeek - 1);
  out.wDay = static_cast<uint16_t>(f.day);
  out.wHour = static_cast<uint16_t>(f.hour);
  out.wMinute = static_cast<uint16_t>(f.minute);
  out.wSecond = static_cast<uint16_t>(f.second);
  out.wMilliseconds = static_cast<uint16_t>(f.millisecond);
  return 1;
}

CLiveTime operator+(const CLiveTime& time, const CLiveTimeSpan& span) {
  return combine(time, span, 1);
}

CLiveTime operator-(const CLiveTime& time, const CLiveTimeSpan& span) {
  return combine(time, span, -1);
}

}  // namespace viewhub

using namespace viewhub;

void LiveHandleServerTime(unsigned char ch) {
  if (!sessionOf(ch)) return;
  SntpConfig sntp{};
  if (GetDeviceConfig(ch, CFG_GET_SNTP, nullptr, &sntp) != 1) return;
  const CLiveTime utc(platform::utcTime());
  const int32_t offset = sntp.nGmtOffset < 0 ? -sntp.nGmtOffset : sntp.nGmtOffset;
  const CLiveTimeSpan span(0, offset / 60, offset % 60, 0);
  const CLiveTime device = sntp.nGmtOffset > 0 ? utc + span : utc - span;
  DeviceTimeRecord record{};
  record.nWithSeconds = 1;
  if (!device.GetSystemTime(record.stTime)) return;
  SetDeviceConfig(ch, CFG_SET_TIME, &record);
}
