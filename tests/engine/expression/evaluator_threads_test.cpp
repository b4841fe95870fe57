// One parsed tree evaluated by several threads at once (ThreadSanitizer runs
// this file: label "threads").
#include "engine/expression/evaluator.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/expression/parser.h"

namespace tavelin {
namespace {

TEST(EvaluatorThreadsTest, OneTreeManyThreads) {
  // Every thread evaluates the same *e, which the lambdas capture by reference, so the tree is
  // shared read-only and must outlive the joins below.
  auto e = parse("if event.n > 10 then event.n * 2 else str::to_uppercase(to_string(event.n))");
  ASSERT_TRUE(e);
  const Name n = Name::intern("n");
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same int.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        ValueMap event;
        event.set(n, Value::of_int(i));
        auto v = evaluate(*e, EvalContext::full(event, empty_value_map()));
        // For i = 11 the wanted value is Int(22); for i = 10 it is String("10"), because
        // uppercasing digits leaves them unchanged.
        Value want = i > 10 ? Value::of_int(2 * i) : Value::of_string(std::to_string(i));
        if (!v || !(*v == want)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tavelin
