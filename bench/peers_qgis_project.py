#!/usr/bin/python3
# A QGIS project of the demo town for QGIS Server, made headless: the four
# layers of the GeoPackage in one group "demo", drawn with the styles of
# bench/demo.map (the demo's own), served in the town's CRS and in Web
# Mercator. Used by bench/peers_bench.sh.
#
#   QT_QPA_PLATFORM=offscreen /usr/bin/python3 bench/peers_qgis_project.py DEMO.gpkg OUT.qgs
import sys

from qgis.core import (
    QgsApplication,
    QgsCoordinateReferenceSystem,
    QgsFillSymbol,
    QgsLineSymbol,
    QgsMarkerSymbol,
    QgsPalLayerSettings,
    QgsProject,
    QgsSimpleLineSymbolLayer,
    QgsSingleSymbolRenderer,
    QgsTextBufferSettings,
    QgsTextFormat,
    QgsUnitTypes,
    QgsVectorLayer,
    QgsVectorLayerSimpleLabeling,
)
from qgis.PyQt.QtGui import QColor, QFont

gpkg, out = sys.argv[1], sys.argv[2]
app = QgsApplication([], False)
app.setPrefixPath('/usr', True)
app.initQgis()
PIXELS = QgsUnitTypes.RenderPixels


def rgb(text):
    return QColor(*[int(v) for v in text.split(',')])


def labels(layer, size, color, bold=False, halo=True, placement=None, fit=False):
    text = QgsTextFormat()
    font = QFont('DejaVu Sans')
    font.setBold(bold)
    text.setFont(font)
    text.setSize(size)
    text.setSizeUnit(PIXELS)
    text.setColor(rgb(color))
    if halo:
        buffer = QgsTextBufferSettings()
        buffer.setEnabled(True)
        buffer.setColor(QColor(255, 255, 255))
        buffer.setSize(1)
        buffer.setSizeUnit(PIXELS)
        text.setBuffer(buffer)
    settings = QgsPalLayerSettings()
    settings.fieldName = 'label'
    settings.enabled = True
    settings.setFormat(text)
    if placement is not None:
        settings.placement = placement
    # MINFEATURESIZE AUTO: a label only where the feature holds it.
    settings.fitInPolygonOnly = fit
    layer.setLabeling(QgsVectorLayerSimpleLabeling(settings))
    layer.setLabelsEnabled(True)


def layer(name):
    found = QgsVectorLayer(f'{gpkg}|layername={name}', name, 'ogr')
    if not found.isValid():
        sys.exit(f'{gpkg} has no layer {name}')
    return found


districts = layer('districts')
districts.setRenderer(QgsSingleSymbolRenderer(QgsFillSymbol.createSimple({
    'color': '239,235,226', 'outline_color': '180,168,144', 'outline_width': '1.5',
    'outline_width_unit': 'Pixel', 'outline_style': 'dash'})))
labels(districts, 15, '156,143,120', bold=True, placement=QgsPalLayerSettings.OverPoint, fit=True)

streets = layer('streets')
street = QgsLineSymbol()
street.deleteSymbolLayer(0)
for color, width in (('201,192,176', '14'), ('255,255,255', '11')):
    pen = QgsSimpleLineSymbolLayer.create({'line_color': color, 'line_width': width, 'line_width_unit': 'MapUnit',
                                           'capstyle': 'round', 'joinstyle': 'round'})
    street.appendSymbolLayer(pen)
streets.setRenderer(QgsSingleSymbolRenderer(street))
labels(streets, 8, '68,68,68', placement=QgsPalLayerSettings.Curved)

buildings = layer('buildings')
buildings.setRenderer(QgsSingleSymbolRenderer(QgsFillSymbol.createSimple({
    'color': '220,205,184', 'outline_color': '168,146,122', 'outline_width': '1', 'outline_width_unit': 'Pixel'})))
labels(buildings, 6.5, '110,92,72', halo=False, placement=QgsPalLayerSettings.OverPoint, fit=True)

pois = layer('pois')
pois.setRenderer(QgsSingleSymbolRenderer(QgsMarkerSymbol.createSimple({
    'name': 'circle', 'color': '208,48,48', 'outline_color': '255,255,255', 'size': '9', 'size_unit': 'Pixel'})))
labels(pois, 8, '160,32,32', placement=QgsPalLayerSettings.OverPoint)
settings = pois.labeling().settings()
settings.quadOffset = QgsPalLayerSettings.QuadrantRight
settings.priority = 10  # over the house numbers, as the mapfile's order has it
pois.setLabeling(QgsVectorLayerSimpleLabeling(settings))

project = QgsProject.instance()
project.setCrs(QgsCoordinateReferenceSystem('EPSG:32637'))
project.setTitle('The demo town')
group = project.layerTreeRoot().addGroup('demo')
for each in (pois, buildings, streets, districts):  # topmost first
    project.addMapLayer(each, False)
    group.addLayer(each)
project.writeEntry('WMSServiceCapabilities', '/', True)
project.writeEntry('WMSServiceTitle', '/', 'The demo town')
project.writeEntry('WMSCrsList', '/', ['EPSG:32637', 'EPSG:3857', 'EPSG:4326'])
project.writeEntry('WMSExtent', '/', ['400000', '6200000', '401275', '6204000'])
project.writeEntry('Paths', '/Absolute', True)
if not project.write(out):
    sys.exit(f'could not write {out}')
app.exitQgis()
