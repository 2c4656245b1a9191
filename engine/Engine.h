#pragma once

// Placeholder until the sound engine lands: the processor already holds it by value.
namespace velto
{
class Engine
{
public:
    void prepare (double) {}
};
} // namespace velto
