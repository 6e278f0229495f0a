/*
 * Provides small value types whose data is held inline, so copying one copies its numbers. Boxes
 * keep two vectors as corners and grow point by point, going through the axes by index. Matrices
 * hand out and accept their columns as vectors and transform points. Storage runs by column while
 * the text form runs by row, so both text methods go through the (row, col) accessor. Failure is
 * reported through flags: a box carries its validity, and parsing sets a success argument.
 */
#pragma once
// Small geometric value types shared by the entity library: 3-D vectors, RGB colours,
// axis-aligned bounding boxes and 4x4 OpenGL-style matrices.

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cmath>
#include <cstdint>
#include <limits>

namespace OXCoreLib {

template <typename T>
struct Vector3Tpl {
    T x = 0, y = 0, z = 0;

    constexpr Vector3Tpl() = default;
    constexpr Vector3Tpl(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
    // Reads exactly three elements and converts each to T, so double input is rounded in a float
    // vector.
    template <typename U>
    static constexpr Vector3Tpl fromArray(const U* v) { return {T(v[0]), T(v[1]), T(v[2])}; }

    // Treats the coordinates as three consecutive values, which relies on x, y and z staying
    // declared together in this order.
    T* data() { return &x; }
    const T* data() const { return &x; }
    // The index is not checked and must be 0, 1 or 2.
    T& operator[](unsigned i) { return (&x)[i]; }
    const T& operator[](unsigned i) const { return (&x)[i]; }

    Vector3Tpl operator+(const Vector3Tpl& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vector3Tpl operator-(const Vector3Tpl& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vector3Tpl operator-() const { return {-x, -y, -z}; }
    Vector3Tpl operator*(T s) const { return {x * s, y * s, z * s}; }
    Vector3Tpl operator/(T s) const { return {x / s, y / s, z / s}; }
    Vector3Tpl& operator+=(const Vector3Tpl& o) { x += o.x; y += o.y; z += o.z; return *this; }
    Vector3Tpl& operator-=(const Vector3Tpl& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    Vector3Tpl& operator*=(T s) { x *= s; y *= s; z *= s; return *this; }
    bool operator==(const Vector3Tpl& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const Vector3Tpl& o) const { return !(*this == o); }

    T dot(const Vector3Tpl& o) const { return x * o.x + y * o.y + z * o.z; }
    Vector3Tpl cross(const Vector3Tpl& o) const
    {
        return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
    }
    T norm2() const { return dot(*this); }
    T norm() const { return std::sqrt(norm2()); }
    void normalize()
    {
        const T n = norm();
        // A zero vector is left as it is, since dividing by its length would give NaN. For
        // example, (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8).
        if (n > T(0)) *this = *this / n;
    }
};

// Axis-aligned box with a validity flag; a default box is invalid and the first point added
// makes it valid.
template <typename T>
class BoundingBoxTpl {
public:
    using Vec = Vector3Tpl<T>;

    BoundingBoxTpl() = default;
    // The corners are stored as given, without sorting, so each coordinate of minCorner must not
    // exceed that of maxCorner.
    BoundingBoxTpl(const Vec& minCorner, const Vec& maxCorner, bool valid = true)
        : m_min(minCorner), m_max(maxCorner), m_valid(valid) {}

    bool isValid() const { return m_valid; }
    void setValidity(bool v) { m_valid = v; }
    void clear() { m_min = m_max = Vec(); m_valid = false; }

    const Vec& minCorner() const { return m_min; }
    const Vec& maxCorner() const { return m_max; }
    Vec& minCorner() { return m_min; }
    Vec& maxCorner() { return m_max; }

    // Validity is not checked here: a default box yields the origin, so callers test isValid()
    // first.
    Vec getCenter() const { return (m_min + m_max) * T(0.5); }
    Vec getDiagVec() const { return m_max - m_min; }

    void add(const Vec& p)
    {
        // The corners of an invalid box are replaced, not extended; otherwise the zeros of a
        // default box would pull the origin into the result.
        if (!m_valid) {
            m_min = m_max = p;
            m_valid = true;
            return;
        }
        // Each axis is widened on its own: a box from (1, 1, 1) to (2, 2, 2) given (0, 3, 1.5)
        // becomes (0, 1, 1) to (2, 3, 2).
        for (unsigned d = 0; d < 3; ++d) {
            if (p[d] < m_min[d]) m_min[d] = p[d];
            if (p[d] > m_max[d]) m_max[d] = p[d];
        }
    }
    bool contains(const Vec& p) const
    {
        // Points on a face count as inside, and an invalid box contains nothing.
        return m_valid && p.x >= m_min.x && p.x <= m_max.x && p.y >= m_min.y && p.y <= m_max.y &&
               p.z >= m_min.z && p.z <= m_max.z;
    }
    BoundingBoxTpl& operator+=(const Vec& shift)
    {
        m_min += shift;
        m_max += shift;
        return *this;
    }

private:
    Vec m_min, m_max;
    bool m_valid = false;
};

} // namespace OXCoreLib

using oxVec3f = OXCoreLib::Vector3Tpl<float>;
using oxVec3d = OXCoreLib::Vector3Tpl<double>;
using oxBBox = OXCoreLib::BoundingBoxTpl<float>;

// One colour of a point: 8-bit red, green, blue.
struct oxRgb {
    uint8_t r = 0, g = 0, b = 0;
    constexpr oxRgb() = default;
    constexpr oxRgb(uint8_t r_, uint8_t g_, uint8_t b_) : r(r_), g(g_), b(b_) {}
    bool operator==(const oxRgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const oxRgb& o) const { return !(*this == o); }
};

// 4x4 transformation in column-major order (columns 0..2 are the axes, column 3 the
// translation), as OpenGL stores it.
template <typename T>
class oxGLMatrixTpl {
public:
    oxGLMatrixTpl() { toIdentity(); }
    explicit oxGLMatrixTpl(const T* values16)
    {
        for (int i = 0; i < 16; ++i) m_v[i] = values16[i];
    }

    void toIdentity()
    {
        // Indices 0, 5, 10 and 15 are the diagonal.
        for (int i = 0; i < 16; ++i) m_v[i] = (i % 5 == 0) ? T(1) : T(0);
    }
    T* data() { return m_v; }
    const T* data() const { return m_v; }
    // Row 1, column 2 is element 2 * 4 + 1 = 9.
    T& operator()(int row, int col) { return m_v[col * 4 + row]; }
    const T& operator()(int row, int col) const { return m_v[col * 4 + row]; }

    OXCoreLib::Vector3Tpl<T> getColumnAsVec3D(unsigned col) const
    {
        // The mask keeps the column within 0 to 3, so 5 wraps round to column 1.
        const T* c = m_v + 4 * (col & 3u);
        return {c[0], c[1], c[2]};
    }
    void setColumn(unsigned col, const OXCoreLib::Vector3Tpl<T>& v)
    {
        T* c = m_v + 4 * (col & 3u);
        // The fourth element is left alone, so the bottom row keeps its values.
        c[0] = v.x; c[1] = v.y; c[2] = v.z;
    }
    OXCoreLib::Vector3Tpl<T> getTranslationAsVec3D() const { return getColumnAsVec3D(3); }
    void setTranslation(const OXCoreLib::Vector3Tpl<T>& t) { setColumn(3, t); }

    // Applies the full transformation to a point (w = 1).
    OXCoreLib::Vector3Tpl<T> operator*(const OXCoreLib::Vector3Tpl<T>& p) const
    {
        // The bottom row is not read and there is no division by w, so a projective matrix is not
        // fully applied.
        return {m_v[0] * p.x + m_v[4] * p.y + m_v[8] * p.z + m_v[12],
                m_v[1] * p.x + m_v[5] * p.y + m_v[9] * p.z + m_v[13],
                m_v[2] * p.x + m_v[6] * p.y + m_v[10] * p.z + m_v[14]};
    }

    // Text form: the four rows, one per line, values separated by the separator character.
    QString toString(int precision = 12, QChar separator = QChar(' ')) const
    {
        QString out;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                if (c) out += separator;
                // Fixed notation limits the decimals: with precision 2, 0.001 is written as 0.00
                // and reads back as zero.
                out += QString::number(double((*this)(r, c)), 'f', precision);
            }
            out += QChar('\n');
        }
        return out;
    }

    // Reads 16 numbers (row by row) separated by white space, commas or semicolons.
    static oxGLMatrixTpl FromString(const QString& text, bool& success)
    {
        oxGLMatrixTpl m;
        success = false;
        static const QRegularExpression splitter(QStringLiteral("[\\s,;]+"));
        // Skipping empty parts matters for the line break that ends the output of toString, which
        // would otherwise count as a 17th token.
        const QStringList tokens = text.split(splitter, Qt::SkipEmptyParts);
        if (tokens.size() != 16) return m;
        for (int i = 0; i < 16; ++i) {
            bool ok = false;
            const double v = tokens[i].toDouble(&ok);
            if (!ok || !std::isfinite(v)) return oxGLMatrixTpl();
            // Token 6 goes to row 1, column 2.
            m(i / 4, i % 4) = T(v);
        }
        success = true;
        return m;
    }

private:
    T m_v[16];
};

using oxGLMatrix = oxGLMatrixTpl<float>;
using oxGLMatrixd = oxGLMatrixTpl<double>;
