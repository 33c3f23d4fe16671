// The paint language: what PaintXml draws.
//
//   <layer oid="ID"/>     a layer with its style, or a raster layer's image
//   <contour>             shapes given in map coordinates:
//     <pen style="solid|dash|none" width="MM" color="#RRGGBB"/>
//     <brush style="none|solid" color="#RRGGBB"/>
//     <polygon closed="yes|no"><point x="X" y="Y" convexity="C"/>...</polygon>
//   </contour>
//   <paint>...</paint>    a wrapper, up to kMaxPaintNesting deep
//
// The text may be empty. Pen widths are millimetres of the picture. A
// contour without a pen draws with a black pen of 0.25 mm; without a brush it
// is not filled. Convexity is accepted and its segments are drawn straight.
#pragma once

#include <span>
#include <string>

#include "automation/OrvexAutomation.h"

namespace orvex::engine {

class Reprojection;

class Part;
class Session;
class Surface;

inline constexpr int kMaxPaintNesting = 4;

// Draws the paint text (windows-1251) on the surface. Fails, naming the
// element or attribute, at the first thing it does not understand; what was
// drawn before stays drawn.
void PaintXml(Session& session, Surface& surface, const std::string& text);

// Draws the parts (map coordinates) with each pen in turn and no fill: the
// same as PaintXml draws for a <contour> of them with that pen and no brush,
// pen after pen, but from one path. Fails as such a contour would: at a pen
// wider than 100 mm or than the picture's diagonal, at a vertex that is not
// a finite number, or once the picture's time is up. move: from the parts'
// coordinate system into the view's, null when they are the same; a part
// with a vertex that has no place in the view's is left out.
void PaintOutline(Surface& surface, std::span<const automation::Ptr<Part>> parts,
                  std::span<const automation::OutlinePen> pens, const Reprojection* move = nullptr);

}  // namespace orvex::engine
