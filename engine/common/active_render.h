#pragma once
// What the engine's registry of live offline renders needs from a render: a way to ask it to
// stop. The registry holds non-owning pointers; a render removes itself before it is
// destroyed.
namespace sorvel {

class ActiveRender {
public:
    // [any] Asks the render to stop before its next block; returns at once. Never throws.
    virtual void cancel() noexcept = 0;

protected:
    ~ActiveRender() = default;
};

} // namespace sorvel
