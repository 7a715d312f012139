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
  std::int64_t agentId = 0;
  bool histogramsOff = false;
  std::string histogramFolder;
};
BOOST_DESCRIBE_STRUCT(AnalyserRow, (),
                      (id, name, discipline, protocol, port, serialPort, baud, dataBits, parity, stopBits, active,
                       model, callAddress, worklist, mock, agentId, histogramsOff, histogramFolder))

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
  bool behindAgent = false;  // its histogram files come with its messages, never from a folder here
};
BOOST_DESCRIBE_STRUCT(AnalyserIntakeRow, (), (protocol, worklist, mock, histogramFolder, behindAgent))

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

// A run with its analyser and its matched sample's patient.
struct AnalyserRunRow {
  std::int64_t id = 0;
  std::int64_t analyserId = 0;
  std::string analyser;
  std::string sample;
  std::int64_t sampleId = 0;
  std::string patient;
  std::string sex;
  std::optional<std::int64_t> ageYears;
  std::string status;
  std::string receivedAt;
  std::string remarks;
  bool mock = false;
};
BOOST_DESCRIBE_STRUCT(AnalyserRunRow, (),
                      (id, analyserId, analyser, sample, sampleId, patient, sex, ageYears, status, receivedAt, remarks,
                       mock))

// An unreleased value of a run with its set-up code and the open order it reports.
struct AnalyserRunValueRow {
  std::int64_t id = 0;
  std::string code;
  std::optional<double> valueNum;
  std::string valueText;
  std::string unit;
  std::optional<double> refLow, refHigh;
  std::string original;
  std::string analyte;
  std::string codeUnit;
  std::optional<double> codeLow, codeHigh, panicLow, panicHigh;
  std::int64_t orderId = 0;
  std::string test;
};
BOOST_DESCRIBE_STRUCT(AnalyserRunValueRow, (),
                      (id, code, valueNum, valueText, unit, refLow, refHigh, original, analyte, codeUnit, codeLow,
                       codeHigh, panicLow, panicHigh, orderId, test))

struct AnalyserValueEditRow {
  std::string status;
  std::string valueText;
  std::string original;
};
BOOST_DESCRIBE_STRUCT(AnalyserValueEditRow, (), (status, valueText, original))

struct AnalyserMessageRow {
  std::int64_t id = 0;
  std::string at;
  std::string direction;
  std::string peer;
  std::string raw;  // its beginning
  std::int64_t length = 0;  // in characters, the whole of it
};
BOOST_DESCRIBE_STRUCT(AnalyserMessageRow, (), (id, at, direction, peer, raw, length))

// A code the analyser sent that is not set up on it, with the most it sent along.
struct AnalyserSeenRow {
  std::string code;
  std::string unit;
  std::optional<double> refLow, refHigh;
};
BOOST_DESCRIBE_STRUCT(AnalyserSeenRow, (), (code, unit, refLow, refHigh))

struct AnalyserLabTestRow {
  std::int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(AnalyserLabTestRow, (), (id, name))

// What a mock run needs of its device.
struct AnalyserMockRow {
  std::string name;
  std::string protocol;
  bool mock = false;
};
BOOST_DESCRIBE_STRUCT(AnalyserMockRow, (), (name, protocol, mock))

// PostgreSQL keeps a NaN limit as written; it is no limit.
std::optional<double> limit(std::optional<double> v);

}  // namespace sv::service
