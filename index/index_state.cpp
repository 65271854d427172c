/*
 * Sets up and releases an index state and holds each thread's pointer to the one in use.
 * KeyPositionOf goes through that pointer without a null check, so SetCurrentState must come
 * first.
 */
#include "index/index_state.h"

#include "index/node_format.h"
#include "storage/file_io.h"

namespace idx {

constinit thread_local IndexState* detail::currentState = nullptr;

void SetCurrentState(IndexState* state) { detail::currentState = state; }

int InitIndexState(IndexState& state, int indexBuffers, int nodsiz) {
  // The pool comes first, so a failure returns before started is set.
  const int err = InitNodePool(state.pool, indexBuffers, nodsiz);
  if (err != 0) return err;
  state.path = PathStack{};
  state.keyBuffer.assign(kMaxKeyBuffer, 0);
  state.separator.assign(kMaxKeyBuffer, 0);
  state.savedHighKey.assign(kMaxKeyBuffer, 0);
  state.scratch.assign(static_cast<std::size_t>(NodeImageSize(nodsiz)), 0);
  state.lastAllocated = 0;
  state.splitCount = 0;
  state.keyPositions.clear();
  state.started = true;
  storage::SetNodeWriteBackHook(&WriteBackNodes);
  return 0;
}

void ReleaseIndexState(IndexState& state) {
  ReleaseNodePool(state.pool);
  state.keyBuffer.clear();
  state.separator.clear();
  state.savedHighKey.clear();
  state.scratch.clear();
  state.keyPositions.clear();
  state.started = false;
}

// The reference holds only until a higher file number makes the table grow.
KeyPosition& KeyPositionOf(int fileNumber) {
  IndexState& st = *State();
  if (fileNumber >= static_cast<int>(st.keyPositions.size())) {
    // Spare slots save regrowth: file 10 gives 18 slots, enough up to file 17.
    st.keyPositions.resize(static_cast<std::size_t>(fileNumber) + 8);
  }
  KeyPosition& kp = st.keyPositions[static_cast<std::size_t>(fileNumber)];
  if (kp.key.empty()) kp.key.assign(kMaxKeyBuffer, 0);
  return kp;
}

}  // namespace idx
