#pragma once
// The rows the analysers' statements read (queries.sql) before they become the register's records.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace sv::service {

struct AnalyserRow {
  std::int64_t id = 0;
  std::string name;
  std::string discipline;
  std::string protocol;
  std::int64_t port = 0;
  std::string serialPort;
  int baud = 0;
  int dataBits = 0;
  std::string parity;
  int stopBits = 0;
  bool active = false;
  std::string model;
  std::string callAddress;
  bool worklist = false;
  bool mock = false;
  bool histogramsOff = false;
  std::string histogramFolder;
};
BOOST_DESCRIBE_STRUCT(AnalyserRow, (),
                      (id, name, discipline, protocol, port, serialPort, baud, dataBits, parity, stopBits, active,
                       model, callAddress, worklist, mock, histogramsOff, histogramFolder))

struct AnalyserCodeRow {
  std::string code;
  std::int64_t rateItemId = 0;
  std::string item;
  std::string analyte;
  std::string unit;
  std::optional<double> refLow, refHigh, panicLow, panicHigh;
};
BOOST_DESCRIBE_STRUCT(AnalyserCodeRow, (),
                      (code, rateItemId, item, analyte, unit, refLow, refHigh, panicLow, panicHigh))

// What the intake needs of the analyser a message came for.
struct AnalyserIntakeRow {
  std::string protocol;
  bool worklist = false;
  bool mock = false;
  std::string histogramFolder;
};
BOOST_DESCRIBE_STRUCT(AnalyserIntakeRow, (), (protocol, worklist, mock, histogramFolder))

struct AnalyserRateItemRow {
  std::string routesTo;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(AnalyserRateItemRow, (), (routesTo, name))

// A received sample with its patient, for a work-list answer.
struct AnalyserSampleRow {
  std::int64_t id = 0;
  std::string patientCode;
  std::string patientName;
  std::string sex;
  std::int64_t ageYears = 0;
};
BOOST_DESCRIBE_STRUCT(AnalyserSampleRow, (), (id, patientCode, patientName, sex, ageYears))

struct AnalyserHistogramRow {
  std::string which;
  std::string mime;
  std::optional<std::string> image;
  std::string channels;
};
BOOST_DESCRIBE_STRUCT(AnalyserHistogramRow, (), (which, mime, image, channels))

}  // namespace sv::service
