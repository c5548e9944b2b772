// large_stack.h - running a compiler stage on a thread with a large stack.
//
// The stages walk expression trees recursively. The parser bounds a tree's
// height (max_expression_height), and the stack this runner gives is sized
// so that every stage, in every build (sanitizers included), walks a tree of
// that height with room to spare. The calling thread waits: nothing runs in
// parallel, the thread only lends its stack.
#pragma once

#include <cstddef>
#include <functional>

namespace plcb {

// The stack of the stage thread. Reserved, not committed: the pages a
// shallow program never touches cost nothing.
inline constexpr size_t stage_stack_bytes = size_t{256} << 20;

// Runs `work` on a thread with stage_stack_bytes of stack and waits for it;
// an exception `work` throws is thrown again here. Throws std::runtime_error
// when no such thread can be started.
void run_on_large_stack(const std::function<void()> &work);

}  // namespace plcb
