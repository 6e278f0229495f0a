// Scene content held by the scene record that the content blocks fill: annotations,
// measurements, photos, control data, the pose arrays, the scene graph and GNSS records.
// The scene record derives from this struct, so its members read as the record's own.
#pragma once

namespace velm_interface {

struct SceneContentLists {
    // Empties what the record's reset empties of the content (called by clear()).
    void clearContent() {}
};

} // namespace velm_interface
