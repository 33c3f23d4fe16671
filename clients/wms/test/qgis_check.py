"""The gateway as QGIS reads it, through QGIS's own WMS provider (Debian's
python3-qgis, headless): the layers load and draw the town in the
database's CRS and in EPSG:3857, each named layer on its own; identify at a
house finds it in each format QGIS asks for; the legends QGIS fetches are
pictures of the size the capabilities give.

    python3 qgis_check.py http://127.0.0.1:PORT/wms [http://127.0.0.1:PORT/wmts]

With the gateway's WMTS link, its WMTS layer too draws the town. Exits 77 (skipped) when QGIS's Python bindings are not installed.
"""
import os
import shutil
import sys
import tempfile
import unittest

os.environ.setdefault('QT_QPA_PLATFORM', 'offscreen')
# A QGIS profile of its own unless one is given, so that nothing from another
# run (its network cache above all) is at hand.
OWN_PROFILE = None if 'QGIS_CUSTOM_CONFIG_PATH' in os.environ else tempfile.mkdtemp(prefix='orvex-qgis-')
if OWN_PROFILE:
    os.environ['QGIS_CUSTOM_CONFIG_PATH'] = OWN_PROFILE
try:
    from qgis.core import (QgsApplication, QgsCoordinateReferenceSystem, QgsCoordinateTransform, QgsDataSourceUri,
                           QgsMapRendererParallelJob, QgsMapSettings, QgsPointXY, QgsProject, QgsRaster,
                           QgsRasterLayer, QgsRectangle)
    from qgis.PyQt.QtCore import QEventLoop, QSize, QTimer
    from qgis.PyQt.QtGui import QColor, QImage, QTextDocument
except ImportError as error:
    print('QGIS\'s Python bindings are not installed (apt-get install python3-qgis): the QGIS check is skipped (%s)' % error)
    if OWN_PROFILE:
        shutil.rmtree(OWN_PROFILE, ignore_errors=True)
    sys.exit(77)

BASE = sys.argv.pop(1)
WMTS = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1].startswith('http') else None
OWN = 'EPSG:32637'
# Ленина, 5: the house's centre in the database's CRS.
HOUSE = (400065, 6200117.5)
# The named layers: the database's, its web layer and the engine layers it draws.
ENGINE_LAYERS = ['districts', 'streets', 'buildings', 'pois']
NAMED = ['demo', 'demo:town'] + ['demo:town:' + e for e in ENGINE_LAYERS]


def wms_layer(name, crs, image_format='image/png', feature_count=None):
    """A raster layer of the gateway through QGIS's WMS provider, as QGIS's
    dialog makes its source."""
    uri = QgsDataSourceUri()
    for key, value in [('url', BASE), ('layers', name), ('styles', ''), ('format', image_format), ('crs', crs)]:
        uri.setParam(key, value)
    if feature_count is not None:
        uri.setParam('featureCount', str(feature_count))
    return QgsRasterLayer(bytes(uri.encodedUri()).decode(), name, 'wms')


def wmts_layer(name):
    """A WMTS layer of the gateway, in its one tile matrix set."""
    uri = QgsDataSourceUri()
    for key, value in [('url', WMTS + '?SERVICE=WMTS&REQUEST=GetCapabilities'), ('layers', name), ('styles', 'default'),
                       ('format', 'image/png'), ('crs', 'EPSG:3857'), ('tileMatrixSet', 'GoogleMapsCompatible')]:
        uri.setParam(key, value)
    return QgsRasterLayer(bytes(uri.encodedUri()).decode(), name, 'wms')


def to_crs(point, crs):
    """A point of the database's CRS in another."""
    if crs == OWN:
        return QgsPointXY(*point)
    move = QgsCoordinateTransform(QgsCoordinateReferenceSystem(OWN), QgsCoordinateReferenceSystem(crs), QgsProject.instance())
    return move.transform(QgsPointXY(*point))


def render(layer, size=(300, 900), extent=None):
    """The layer drawn by QGIS's map renderer over its whole extent (or the
    one given), on white."""
    settings = QgsMapSettings()
    settings.setLayers([layer])
    settings.setDestinationCrs(layer.crs())
    settings.setExtent(extent or layer.extent())
    settings.setOutputSize(QSize(*size))
    settings.setBackgroundColor(QColor(255, 255, 255))
    job = QgsMapRendererParallelJob(settings)
    job.start()
    job.waitForFinished()
    return job.renderedImage().convertToFormat(QImage.Format_RGB32), settings


def drawn_share(image):
    """The share of a picture's pixels that are not the white ground (any
    channel below 232, past JPEG's noise)."""
    width, height = image.width(), image.height()
    data = image.constBits().asstring(width * height * 4)
    drawn = 0
    for i in range(0, len(data), 4):
        if data[i] < 232 or data[i + 1] < 232 or data[i + 2] < 232:
            drawn += 1
    return drawn / (width * height)


def fetch_legend(layer, settings):
    """The legend picture QGIS fetches for a layer (its legend download
    handler), or the error it reports."""
    fetcher = layer.dataProvider().getLegendGraphicFetcher(settings)
    if fetcher is None:
        return None, 'no legend fetcher'
    loop = QEventLoop()
    got = {}
    fetcher.finish.connect(lambda image: (got.setdefault('image', QImage(image)), loop.quit()))
    fetcher.error.connect(lambda message: (got.setdefault('error', message), loop.quit()))
    QTimer.singleShot(30000, loop.quit)
    fetcher.start()
    if not got:
        loop.exec_()
    return got.get('image'), got.get('error')


def identify(layer, crs, fmt):
    """What QGIS's identify finds at the house's centre, in a 100 m window
    of 201 x 201 pixels around it."""
    centre = to_crs(HOUSE, crs)
    half = to_crs((HOUSE[0] + 50, HOUSE[1]), crs).x() - centre.x()
    extent = QgsRectangle(centre.x() - half, centre.y() - half, centre.x() + half, centre.y() + half)
    result = layer.dataProvider().identify(centre, fmt, extent, 201, 201, 96)
    return result, centre


class Qgis(unittest.TestCase):
    def test_the_town_draws_in_each_crs_as_png_and_as_jpeg(self):
        # QGIS asks for a PNG with TRANSPARENT=TRUE; the JPEG is opaque. Both
        # show the town over most of its box: the shares of drawn pixels agree.
        for crs in [OWN, 'EPSG:3857']:
            shares = {}
            for image_format in ['image/png', 'image/jpeg']:
                with self.subTest(crs=crs, format=image_format):
                    layer = wms_layer('demo', crs, image_format)
                    self.assertTrue(layer.isValid(), layer.error().message())
                    self.assertEqual(layer.crs().authid(), crs)
                    image, _ = render(layer)
                    shares[image_format] = drawn_share(image)
            print('%s: drawn share %.3f as PNG, %.3f as JPEG' % (crs, shares['image/png'], shares['image/jpeg']))
            self.assertGreater(shares['image/jpeg'], 0.2, crs)
            self.assertLess(abs(shares['image/png'] - shares['image/jpeg']), 0.05, (crs, shares))

    @unittest.skipUnless(WMTS, 'no WMTS link given')
    def test_the_wmts_layer_draws_the_town_as_the_wms_layer_does(self):
        wms = wms_layer('demo', 'EPSG:3857')
        wmts = wmts_layer('demo')
        self.assertTrue(wmts.isValid(), wmts.error().message())
        self.assertEqual(wmts.crs().authid(), 'EPSG:3857')
        shares = [drawn_share(render(layer, extent=wms.extent())[0]) for layer in [wms, wmts]]
        print('EPSG:3857: drawn share %.3f through WMS, %.3f through WMTS' % tuple(shares))
        self.assertGreater(shares[0], 0.2)
        self.assertLess(abs(shares[0] - shares[1]), 0.05, shares)

    def test_each_named_layer_loads_and_draws_on_its_own(self):
        renders = {}
        for name in NAMED:
            with self.subTest(name):
                layer = wms_layer(name, OWN)
                self.assertTrue(layer.isValid(), layer.error().message())
                image, _ = render(layer, (200, 600))
                self.assertGreater(drawn_share(image), 0.001, name)
                renders[name] = bytes(image.constBits().asstring(image.width() * image.height() * 4))
        # The engine layers draw different things, and the database and its
        # web layer the same.
        self.assertEqual(len({renders['demo:town:' + e] for e in ENGINE_LAYERS}), len(ENGINE_LAYERS))
        self.assertEqual(renders['demo'], renders['demo:town'])
        # A name the capabilities do not list is not a layer QGIS loads.
        self.assertFalse(wms_layer('demo:town:nothing', OWN).isValid())

    def test_identify_at_the_house_in_each_format_and_crs(self):
        for crs in [OWN, 'EPSG:3857']:
            layer = wms_layer('demo', crs)
            self.assertTrue(layer.isValid(), layer.error().message())
            with self.subTest(crs=crs, format='feature'):
                result, centre = identify(layer, crs, QgsRaster.IdentifyFormatFeature)
                self.assertTrue(result.isValid(), result.error().message())
                features = [f for stores in result.results().values() for store in stores for f in store.features()]
                self.assertTrue(features, result.results())
                house = features[0]
                self.assertEqual(house['id'], '35')
                self.assertIn('Ленина, 5', house['html'])
                point = house.geometry().asPoint()
                self.assertAlmostEqual(point.x(), centre.x(), delta=0.01)
                self.assertAlmostEqual(point.y(), centre.y(), delta=0.01)
            with self.subTest(crs=crs, format='text'):
                result, _ = identify(layer, crs, QgsRaster.IdentifyFormatText)
                self.assertTrue(result.isValid(), result.error().message())
                text = list(result.results().values())[0]
                self.assertEqual(text.splitlines()[:2], ['id: 35', 'Ленина, 5'])
            with self.subTest(crs=crs, format='html'):
                result, _ = identify(layer, crs, QgsRaster.IdentifyFormatHtml)
                self.assertTrue(result.isValid(), result.error().message())
                document = QTextDocument()
                document.setHtml(list(result.results().values())[0])
                self.assertEqual(document.toPlainText().strip().splitlines()[:2], ['Ленина, 5', 'Материал: Кирпичный, этажей: 13'])

    def test_identify_on_an_engine_layer_finds_its_objects_alone(self):
        # [layer, the ids found at the house]: the house is on the district.
        cases = [('demo:town', ['35', '1']), ('demo:town:buildings', ['35']), ('demo:town:districts', ['1']),
                 ('demo:town:streets', [])]
        for name, ids in cases:
            with self.subTest(name):
                layer = wms_layer(name, OWN, feature_count=10)
                result, _ = identify(layer, OWN, QgsRaster.IdentifyFormatFeature)
                self.assertTrue(result.isValid(), result.error().message())
                found = [f['id'] for stores in result.results().values() for store in stores for f in store.features()]
                self.assertEqual(found, ids)

    def test_the_legends_qgis_fetches(self):
        # [layer, legend size]: a 20 x 20 sample of each engine layer the
        # layer draws, one below another.
        for name, size in [('demo', (20, 80)), ('demo:town', (20, 80)), ('demo:town:streets', (20, 20)), ('demo:town:pois', (20, 20))]:
            with self.subTest(name):
                layer = wms_layer(name, OWN)
                self.assertTrue(layer.isValid(), layer.error().message())
                self.assertTrue(layer.dataProvider().supportsLegendGraphic())
                _, settings = render(layer, (100, 300))
                image, error = fetch_legend(layer, settings)
                self.assertIsNone(error)
                self.assertFalse(image is None or image.isNull(), name)
                self.assertEqual((image.width(), image.height()), size)
                # Something is drawn: not all of it transparent or white.
                rgba = image.convertToFormat(QImage.Format_RGBA8888)
                data = rgba.constBits().asstring(rgba.width() * rgba.height() * 4)
                self.assertTrue(any(data[i + 3] > 0 and min(data[i:i + 3]) < 232 for i in range(0, len(data), 4)), name)


if __name__ == '__main__':
    app = QgsApplication([], False)
    app.initQgis()
    result = unittest.main(verbosity=2, exit=False).result
    sys.stdout.flush()
    sys.stderr.flush()
    if OWN_PROFILE:
        shutil.rmtree(OWN_PROFILE, ignore_errors=True)
    # QGIS's own teardown is left out: it may crash a headless run after
    # the checks are done.
    os._exit(0 if result.wasSuccessful() else 1)
