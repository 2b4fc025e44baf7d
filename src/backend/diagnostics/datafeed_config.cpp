#include "backend/diagnostics/datafeed_config.hpp"

#include <nlohmann/json.hpp>

namespace orv::diagnostics {

namespace {

constexpr std::string_view kSymbolSearchConfig = R"orvdoc(
{
  "symbols_types": [
    {"name": "全部", "value": ""},
    {"name": "股票", "value": "stock"},
    {"name": "指数", "value": "index"},
    {"name": "ETF", "value": "fund"},
    {"name": "板块", "value": "sector"},
    {"name": "期货", "value": "futures"},
    {"name": "美股", "value": "us_stock"},
    {"name": "期权", "value": "option"},
    {"name": "外汇", "value": "forex"},
    {"name": "贵金属", "value": "metals"},
    {"name": "数字货币", "value": "crypto"}
  ],
  "exchanges": [
    {"value": "SH", "name": "沪市", "desc": "上海证券交易所"},
    {"value": "SZ", "name": "深市", "desc": "深圳证券交易所"},
    {"value": "BJ", "name": "北证", "desc": "北京证券交易所"},
    {"value": "ZZ", "name": "中证", "desc": "中证指数"},
    {"value": "GZ", "name": "国证", "desc": "国证指数"},
    {"value": "OV_STOCK_SH_MAIN", "name": "沪市主板", "desc": "上海证券交易所主板股票"},
    {"value": "OV_STOCK_STAR", "name": "科创板", "desc": "上海证券交易所科创板股票"},
    {"value": "OV_STOCK_SZ_MAIN", "name": "深市主板", "desc": "深圳证券交易所主板股票"},
    {"value": "OV_STOCK_CHINEXT", "name": "创业板", "desc": "深圳证券交易所创业板股票"},
    {"value": "OV_STOCK_BJ", "name": "北交所", "desc": "北京证券交易所股票"},
    {"value": "OV_INDEX_COMPOSITE", "name": "综合", "desc": "综合指数"},
    {"value": "OV_INDEX_BROAD", "name": "宽基", "desc": "宽基与规模指数"},
    {"value": "OV_INDEX_INDUSTRY", "name": "行业", "desc": "行业指数"},
    {"value": "OV_INDEX_THEME", "name": "主题", "desc": "主题指数"},
    {"value": "OV_INDEX_STRATEGY", "name": "策略", "desc": "策略指数"},
    {"value": "OV_INDEX_STYLE", "name": "风格", "desc": "风格指数"},
    {"value": "OV_INDEX_BOND", "name": "债券", "desc": "债券指数"},
    {"value": "OV_INDEX_OTHER", "name": "其他", "desc": "其他指数"},
    {"value": "OV_ETF_STOCK", "name": "股票", "desc": "股票型 ETF"},
    {"value": "OV_ETF_BOND", "name": "债券", "desc": "债券型 ETF"},
    {"value": "OV_ETF_CROSS_BORDER", "name": "跨境", "desc": "跨境 ETF"},
    {"value": "OV_ETF_COMMODITY", "name": "商品", "desc": "商品型 ETF"},
    {"value": "OV_ETF_CURRENCY", "name": "货币", "desc": "货币型 ETF"},
    {"value": "OV_ETF_MULTI_ASSET", "name": "多资产", "desc": "多资产 ETF"},
    {"value": "OV_ETF_OTHER", "name": "其他", "desc": "其他 ETF"},
    {"value": "TDX_BOARD_T2_ALL", "name": "TDX行业", "desc": "通达信行业全部层级"},
    {"value": "TDX_BOARD_T2_L1", "name": "TDX行业一级", "desc": "通达信行业一级"},
    {"value": "TDX_BOARD_T2_L2", "name": "TDX行业二级", "desc": "通达信行业二级"},
    {"value": "TDX_BOARD_T2_L3", "name": "TDX行业三级", "desc": "通达信行业三级"},
    {"value": "TDX_BOARD_T3", "name": "地域板块", "desc": "通达信地域板块"},
    {"value": "TDX_BOARD_T4", "name": "概念板块", "desc": "通达信概念板块"},
    {"value": "TDX_BOARD_T5", "name": "风格/特色", "desc": "通达信风格与特色板块"},
    {"value": "TDX_BOARD_T12_ALL", "name": "研究行业", "desc": "通达信研究/细分行业全部层级"},
    {"value": "TDX_BOARD_T12_L1", "name": "研究行业一级", "desc": "通达信研究/细分行业一级"},
    {"value": "TDX_BOARD_T12_L2", "name": "研究行业二级", "desc": "通达信研究/细分行业二级"},
    {"value": "TDX_BOARD_T12_L3", "name": "研究行业三级", "desc": "通达信研究/细分行业三级"},
    {"value": "CCFX", "name": "中金所", "desc": "中国金融期货交易所"},
    {"value": "XSGE", "name": "上期所", "desc": "上海期货交易所"},
    {"value": "XDCE", "name": "大商所", "desc": "大连商品交易所"},
    {"value": "XZCE", "name": "郑商所", "desc": "郑州商品交易所"},
    {"value": "XINE", "name": "能源中心", "desc": "上海国际能源交易中心"},
    {"value": "XGFE", "name": "广期所", "desc": "广州期货交易所"},
    {"value": "OV_US_ALL", "name": "全部品种", "desc": "美股目录"},
    {"value": "OV_US_STOCK", "name": "全部美股", "desc": "美股股票目录"},
    {"value": "NASDAQ", "name": "NASDAQ", "desc": "纳斯达克"},
    {"value": "NYSE", "name": "NYSE", "desc": "纽约证券交易所"},
    {"value": "ARCA", "name": "ARCA", "desc": "纽约证券交易所 Arca"},
    {"value": "AMEX", "name": "AMEX", "desc": "NYSE American"},
    {"value": "BATS", "name": "BATS", "desc": "Cboe BZX"},
    {"value": "OTC", "name": "OTC", "desc": "Over-the-counter"},
    {"value": "XBINANCE", "name": "币安现货", "desc": "币安现货"},
    {"value": "BINANCEUM", "name": "币安U本位", "desc": "币安U本位"},
    {"value": "BINANCECM", "name": "币安币本位", "desc": "币安币本位"},
    {"value": "XOKX", "name": "欧易现货", "desc": "欧易现货"},
    {"value": "OKXSWAP", "name": "欧易永续", "desc": "欧易永续"}
  ],
  "popular_index_symbols": [
    "SH.000001",
    "SZ.399001",
    "SH.000300",
    "SZ.399006",
    "SH.000016",
    "SH.000905",
    "SH.000852",
    "SH.000688",
    "SZ.399005",
    "SZ.399673",
    "SH.000010",
    "SH.000009",
    "SH.000903",
    "SH.000906",
    "SZ.399330",
    "SZ.399303",
    "SH.000015",
    "SH.000922",
    "SH.000932",
    "SH.000933",
    "SH.000934",
    "SH.000935",
    "SH.000936",
    "SH.000937",
    "SH.000986",
    "SH.000987",
    "SH.000988",
    "SH.000989",
    "SH.000990",
    "SH.000991",
    "SH.000992",
    "SH.000993",
    "SH.000994",
    "SH.000995",
    "SZ.399324",
    "SZ.399372",
    "SZ.399373",
    "SZ.399374",
    "SZ.399375",
    "SZ.399376",
    "SZ.399377",
    "SZ.399550",
    "SZ.399552",
    "SZ.399812",
    "SZ.399967",
    "SZ.399971",
    "SZ.399975",
    "SZ.399986",
    "SZ.399989",
    "SZ.399997"
  ]
}
)orvdoc";

}  // namespace

std::string_view symbol_search_config_text() { return kSymbolSearchConfig; }

const std::string& datafeed_config_body() {
  static const std::string body = [] {
    const nlohmann::json doc = nlohmann::json::parse(kSymbolSearchConfig);
    nlohmann::json out = nlohmann::json::object();
    out["supports_search"] = true;
    out["supports_screening"] = false;
    out["supports_signal_batches"] = true;
    out["supports_wave_batches"] = false;
    out["supports_group_request"] = false;
    out["supports_marks"] = false;
    out["supports_timescale_marks"] = false;
    out["supports_time"] = true;
    out["supported_resolutions"] = {"1", "5", "15", "30", "60", "1D", "1W", "1M"};
    out["symbols_types"] = doc.contains("symbols_types") ? doc["symbols_types"] : nlohmann::json();
    out["exchanges"] = doc.contains("exchanges") ? doc["exchanges"] : nlohmann::json();
    return out.dump();
  }();
  return body;
}

}  // namespace orv::diagnostics
