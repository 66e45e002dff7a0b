#ifndef VORNHESKAL_PREDICTION_TABLE_H
#define VORNHESKAL_PREDICTION_TABLE_H
#include <cstdint>
namespace vornheskal {
struct PredictionRow { std::int32_t user; std::int8_t predict; };
constexpr int kPredictionRows = 2200;
// row whose user identifier is 0 (its prediction is 0 too)
constexpr int kZeroUserRow = 1236;
extern const PredictionRow kPredictionTable[kPredictionRows];
}  // namespace vornheskal
#endif
