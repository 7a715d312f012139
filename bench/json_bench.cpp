// The JSON writer and record binder against Boost.JSON's own serialize and parse of the same
// data: one record of twenty members, and a list of a thousand.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "core/json.hpp"

namespace {

// Twenty members in all. Three of the Omit members, perUnitLabel, modality and reportedBy, are
// left unset by sample, so the record also covers members that hold nothing.
struct Item {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::string category;
  std::string routesTo;
  std::string resultType;
  sv::Omit<std::string> unit;
  sv::Optional<double> refLow;
  sv::Optional<double> refHigh;
  std::int64_t ratePaise = 0;
  sv::Omit<std::string> perUnitLabel;
  bool isOpenPrice = false;
  std::int64_t gstRateBp = 0;
  sv::Omit<std::string> hsn;
  bool active = true;
  sv::Omit<std::string> modality;
  sv::Omit<std::string> reportedBy;
  std::string tube;
  std::int64_t createdBy = 0;
  std::map<std::string, std::string> tags;
};
// Boost.Describe reflects only the members named in this list, so a member added to Item has to be
// added here as well. The empty parentheses say that Item has no base class.
BOOST_DESCRIBE_STRUCT(Item, (), (id, code, name, category, routesTo, resultType, unit, refLow, refHigh, ratePaise,
                                 perUnitLabel, isOpenPrice, gstRateBp, hsn, active, modality, reportedBy, tube,
                                 createdBy, tags))

Item sample(std::int64_t i) {
  Item it;
  it.id = i;
  it.code = "LAB-CBC-" + std::to_string(i);
  it.name = "Complete Blood Count <with> differential & ESR";
  it.category = "lab";
  it.routesTo = "lab";
  it.resultType = "number";
  it.unit = "g/dL";
  it.refLow = 12.5;
  it.refHigh = 16.0;
  // Only the id, the code and this rate change with i: record 7 has the code LAB-CBC-7 and a rate
  // of 45007. The other members are the same in every record.
  it.ratePaise = 45000 + i;
  it.gstRateBp = 1200;
  it.hsn = "999316";
  it.tube = "edta";
  it.createdBy = 3;
  it.tags = {{"panel", "haematology"}, {"fasting", "no"}};
  return it;
}

std::vector<Item> sampleList() {
  std::vector<Item> v;
  // Ids run from 0 to 999, so the codes grow from LAB-CBC-0 to LAB-CBC-999 and the records are not
  // all of one length.
  for (int i = 0; i < 1000; ++i) v.push_back(sample(i));
  return v;
}

// The same data as a Boost.JSON value, built once outside the timed loop.
boost::json::value asValue(const Item& it) {
  // Filled by hand with 17 keys, leaving out the three members that sample does not set. A member
  // that sample starts to fill needs a line here too, or the two writers no longer work on the
  // same data.
  boost::json::object o;
  o["id"] = it.id;
  o["code"] = it.code;
  o["name"] = it.name;
  o["category"] = it.category;
  o["routesTo"] = it.routesTo;
  o["resultType"] = it.resultType;
  o["unit"] = std::string(it.unit);
  // Both limits must be set before they are dereferenced; sample sets them to 12.5 and 16.0.
  o["refLow"] = *it.refLow;
  o["refHigh"] = *it.refHigh;
  o["ratePaise"] = it.ratePaise;
  o["isOpenPrice"] = it.isOpenPrice;
  o["gstRateBp"] = it.gstRateBp;
  o["hsn"] = std::string(it.hsn);
  o["active"] = it.active;
  o["tube"] = it.tube;
  o["createdBy"] = it.createdBy;
  boost::json::object tags;
  for (auto& [k, v] : it.tags) tags[k] = v;
  o["tags"] = std::move(tags);
  return o;
}

void BM_Write_Record_Ours(benchmark::State& s) {
  auto it = sample(7);
  // Encodes straight from the struct, while the Boost.JSON run starts from a value tree already
  // built, so the building of that tree is in neither time.
  for (auto _ : s) benchmark::DoNotOptimize(sv::json::encode(it));
}
void BM_Write_Record_BoostSerialize(benchmark::State& s) {
  auto v = asValue(sample(7));
  for (auto _ : s) benchmark::DoNotOptimize(boost::json::serialize(v));
}
void BM_Write_List1000_Ours(benchmark::State& s) {
  auto list = sampleList();
  for (auto _ : s) benchmark::DoNotOptimize(sv::json::encode(list));
}
void BM_Write_List1000_BoostSerialize(benchmark::State& s) {
  boost::json::array a;
  for (auto& it : sampleList()) a.push_back(asValue(it));
  // Moving the array hands its thousand objects to the value instead of copying them.
  boost::json::value v = std::move(a);
  for (auto _ : s) benchmark::DoNotOptimize(boost::json::serialize(v));
}
void BM_Read_Record_Ours(benchmark::State& s) {
  auto text = sv::json::encode(sample(7));
  for (auto _ : s) {
    // A new Item for each run means every decode starts from the default values; making and
    // destroying it is part of the time.
    Item it;
    sv::json::decode(text, it);
    benchmark::DoNotOptimize(it);
  }
}
void BM_Read_Record_BoostParse(benchmark::State& s) {
  auto text = sv::json::encode(sample(7));
  // Reads the same text as the binder's run but stops at a generic value: no Item is filled from
  // it.
  for (auto _ : s) benchmark::DoNotOptimize(boost::json::parse(text));
}
void BM_Read_List1000_Ours(benchmark::State& s) {
  auto text = sv::json::encode(sampleList());
  for (auto _ : s) {
    std::vector<Item> list;
    sv::json::decode(text, list, 64 << 20);
    benchmark::DoNotOptimize(list);
  }
}
void BM_Read_List1000_BoostParse(benchmark::State& s) {
  auto text = sv::json::encode(sampleList());
  for (auto _ : s) benchmark::DoNotOptimize(boost::json::parse(text));
}

BENCHMARK(BM_Write_Record_Ours);
BENCHMARK(BM_Write_Record_BoostSerialize);
BENCHMARK(BM_Write_List1000_Ours);
BENCHMARK(BM_Write_List1000_BoostSerialize);
BENCHMARK(BM_Read_Record_Ours);
BENCHMARK(BM_Read_Record_BoostParse);
BENCHMARK(BM_Read_List1000_Ours);
BENCHMARK(BM_Read_List1000_BoostParse);

}  // namespace

BENCHMARK_MAIN();
