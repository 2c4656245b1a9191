#pragma once

// Placeholder until the hall reverb lands: the engine already calls these.
namespace velto
{
class Hall
{
public:
    void prepare (double) {}
    void update (float, float) {}
    void process (float*, float*, int, float) {}
};
} // namespace velto
